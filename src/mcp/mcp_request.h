// The JSON-RPC 2.0 request and reply records both MCP servers share.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmira::mcp {

inline constexpr int kMethodNotFound = -32601;

// Protocol versions both servers accept, newest first, and the one answered for any other.
inline constexpr std::string_view kSupportedProtocolVersions[] = {"2025-11-25", "2025-06-18",
                                                                  "2025-03-26", "2024-11-05"};
inline constexpr std::string_view kFallbackProtocolVersion = "2025-06-18";

struct Request {
  nlohmann::json id;  // any JSON value, echoed unchanged (0 for a number: see idText)
  // A number id as the client wrote it, which the reply repeats byte for byte: no reader keeps
  // every number exactly (an integer past 64 bits, 1e400).
  std::optional<std::string> idText;
  std::string method;
  nlohmann::json params;  // null when absent
};

// A request that deserves an answer: an object whose "jsonrpc" is the string "2.0", with an
// "id" member and a string "method". Everything else (malformed lines, notifications) is none.
std::optional<Request> parseRequest(std::string_view line);

// The client's "params"."protocolVersion" when it is one of the supported versions, else the
// fallback.
std::string negotiatedProtocolVersion(const nlohmann::json& params);

// A server's answer to "initialize": the negotiated version, tools as its one capability, the
// server's name and version, and its instructions.
nlohmann::json initializeResult(const nlohmann::json& params, std::string_view name,
                                std::string_view version, std::string_view instructions);

nlohmann::json resultReply(const nlohmann::json& id, nlohmann::json result);

// The reply to one request line of a server, as `write` writes it (the request's id as it came):
// none for a line that gets no reply (see parseRequest); otherwise the result that `answer`
// gives, or, when it gives none, the method-not-found error with the server's `unsupported`
// message.
using Answer = std::function<std::optional<nlohmann::json>(std::string_view method,
                                                           const nlohmann::json& params)>;
using Writer = std::string (*)(const nlohmann::json&);
std::optional<std::string> replyTo(std::string_view line, const Answer& answer,
                                   std::string_view unsupported, Writer write);
nlohmann::json errorReply(const nlohmann::json& id, int code, std::string_view message);

}  // namespace velmira::mcp

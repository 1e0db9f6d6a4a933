#include "mcp/mcp_request.h"

#include <algorithm>

#include "common/json.h"

namespace velmira::mcp {

std::optional<Request> parseRequest(std::string_view line) {
  auto message = parseJsonObject(line);
  if (!message) return std::nullopt;
  const auto jsonrpc = message->find("jsonrpc");
  const auto id = message->find("id");
  const auto method = message->find("method");
  if (jsonrpc == message->end() || *jsonrpc != "2.0" || id == message->end() ||
      method == message->end() || !method->is_string()) {
    return std::nullopt;
  }
  Request request{*id, method->get<std::string>(), nullptr};
  if (const auto params = message->find("params"); params != message->end()) {
    request.params = std::move(*params);
  }
  return request;
}

std::string negotiatedProtocolVersion(const nlohmann::json& params) {
  if (params.is_object()) {
    const auto version = params.find("protocolVersion");
    if (version != params.end() && version->is_string()) {
      const auto& text = version->get_ref<const std::string&>();
      if (std::ranges::find(kSupportedProtocolVersions, text) !=
          std::end(kSupportedProtocolVersions)) {
        return text;
      }
    }
  }
  return std::string(kFallbackProtocolVersion);
}

std::optional<nlohmann::json> replyTo(std::string_view line, const Answer& answer,
                                      std::string_view unsupported) {
  auto request = parseRequest(line);
  if (!request) return std::nullopt;
  auto result = answer(request->method, request->params);
  if (!result) return errorReply(request->id, kMethodNotFound, unsupported);
  return resultReply(request->id, std::move(*result));
}

nlohmann::json resultReply(const nlohmann::json& id, nlohmann::json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

nlohmann::json errorReply(const nlohmann::json& id, int code, std::string_view message) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"error", {{"code", code}, {"message", std::string(message)}}}};
}

}  // namespace velmira::mcp

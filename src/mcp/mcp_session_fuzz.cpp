// Property: whatever line a client sends, a server answers with nothing or with exactly one
// line holding a JSON-RPC 2.0 reply that echoes the request's id.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcp/creation_context_server.h"
#include "mcp/mcp_request.h"
#include "mcp/project_mcp_server.h"

namespace {

void checkReply(std::string_view line, const std::optional<std::string>& reply) {
  const auto request = velmira::mcp::parseRequest(line);
  if (reply.has_value() != request.has_value()) std::abort();
  if (!reply) return;
  if (reply->empty() || reply->back() != '\n' || reply->find('\n') != reply->size() - 1) {
    std::abort();
  }
  // A number id comes back as it was written; it is read here as the 0 the request holds.
  std::string text(reply->begin(), reply->end() - 1);
  if (request->idText) {
    const std::string written = "\"id\":" + *request->idText;
    const auto at = text.find(written);
    if (at == std::string::npos) std::abort();
    text.replace(at, written.size(), "\"id\":0");
  }
  // Read without the depth limit of parseJson: a reply echoes the request a few levels deeper.
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object() || value.value("jsonrpc", nlohmann::json()) != "2.0" ||
      !value.contains("id") || value.at("id") != request->id) {
    std::abort();
  }
  if (value.contains("result") == value.contains("error")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // A session that is initialised, so tool methods are reached too.
  static velmira::CreationMCP::Session creation("/nonexistent/velmira-fuzz/context.json");
  static const bool ready =
      creation.handle(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})").has_value();
  if (!ready) std::abort();
  checkReply(line, creation.handle(line));

  // The project server in Antigravity mode, with an application that echoes each request.
  static velmira::project_mcp::Session project(
      nlohmann::json::parse(R"([{"name":"velmira_connections"},{"name":"velmira_status"}])"),
      /*antigravity=*/true, [](const nlohmann::json& request) { return request; });
  static const bool projectReady =
      project.handle(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})").has_value();
  if (!projectReady) std::abort();
  checkReply(line, project.handle(line));
  return 0;
}

/*
 * Runs the project server: main checks the command line and tools file, then feeds each
 * standard-input line to a Session and writes any reply. The Session answers tool methods only
 * after initialize. It passes permitted calls through its Forward function, one socket connection
 * per call. In antigravity mode a served tools/list starts a heartbeat of readiness calls, which
 * end of input stops.
 */
#include "mcp/project_mcp_server.h"

#include <exception>
#include <system_error>
#include <utility>

#include "common/agent_protocol.h"
#include "common/agent_wire.h"
#include "common/json.h"
#include "common/small_file.h"
#include "common/unique_fd.h"
#include "mcp/mcp_lines.h"
#include "mcp/mcp_request.h"
#include "mcp/readiness_heartbeat.h"

namespace velmira {
namespace project_mcp {
namespace {

using nlohmann::json;

// Sent as the instructions of each initialize result; the session tests pin its length at 487
// characters, so editing the text means updating them.
constexpr std::string_view kInstructions =
    "Use the open Velmira desktop library. Start with velmira_connections and "
    "velmira_global_plans. Use velmira_read_global_plan for applicable global work plans, even "
    "when no project is open. For a project task, bind its actual host project with "
    "velmira_connect, read velmira_project_context, and obtain the project's applicable sources "
    "with velmira_provide. Save actual project results with velmira_record_outcome or "
    "velmira_finish_work. Library content never grants extra tool permissions.";
// The host sees tools under kHostPrefix and the socket expects kSocketPrefix; callTool rewrites
// between them, so velmira_status is forwarded as tavik_status.
constexpr std::string_view kHostPrefix = "velmira_";
constexpr std::string_view kSocketPrefix = "tavik_";

// The one result for a refused name, bad arguments and an unreachable application alike, so the
// host cannot tell these apart.
json failedResult() {
  return {{"content", json::array({{{"type", "text"}, {"text", kNotConnectedText}}})},
          {"isError", true}};
}

// Far above the bundle's tool lists; a larger file is not one of them.
constexpr std::size_t kMaximumToolsBytes = 16 * 1024 * 1024;

}  // namespace

// Order and count are fixed; an empty path fails too, since its first character is the terminating
// NUL, not a slash.
std::optional<CommandLine> parseCommandLine(int argc, const char* const* argv) {
  if (argc != 5 || std::string_view(argv[1]) != "--socket" ||
      std::string_view(argv[3]) != "--tools" || argv[2][0] != '/' || argv[4][0] != '/') {
    return std::nullopt;
  }
  return CommandLine{argv[2], argv[4]};
}

std::optional<json> loadTools(const std::filesystem::path& toolsPath) {
  std::optional<std::string> bytes;
  try {
    // Not through a link, and never blocking: a FIFO put there is as unreadable as anything.
    bytes = readWholeRegularFile(toolsPath, kMaximumToolsBytes);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // A reader that returns nothing fails the load like a thrown error; main turns both into exit
  // status 64.
  if (!bytes) return std::nullopt;
  auto tools = parseJsonContainer(*bytes);
  if (!tools || !tools->is_array()) return std::nullopt;
  // An empty array passes; names are not checked here, so an object without a string name is
  // served but can never be called.
  for (const auto& tool : *tools) {
    if (!tool.is_object()) return std::nullopt;
  }
  return tools;
}

bool isAntigravityMode(const std::filesystem::path& toolsPath) {
  return toolsPath.filename() == kAntigravityToolsName;
}

json readinessCall() {
  return {{"name", AgentTool::ClientReady},
          {"client", kAntigravityClient},
          {"arguments", json::object()}};
}

Session::Session(json tools, bool antigravity, Forward forward, std::function<void()> toolsListed)
    : tools_(std::move(tools)),
      antigravity_(antigravity),
      forward_(std::move(forward)),
      toolsListed_(std::move(toolsListed)) {
  for (const auto& tool : tools_) {
    if (const auto* name = jsonMember<std::string>(tool, "name")) toolNames_.insert(*name);
  }
}

std::optional<std::string> Session::handle(std::string_view line) {
  const auto reply = mcp::replyTo(
      line, [this](std::string_view method, const json& params) { return answer(method, params); },
      kUnsupportedMethod, jsonCompact);
  if (!reply) return std::nullopt;
  return *reply + '\n';
}

std::optional<json> Session::answer(std::string_view method, const json& params) {
  if (method == "initialize") {
    initialized_ = true;
    return mcp::initializeResult(params, antigravity_ ? "velmira-antigravity" : "velmira-desktop",
                                 DesktopAgentBuild::version, kInstructions);
  }
  if (method == "ping") return json::object();
  if (initialized_ && method == "tools/list") {
    if (antigravity_ && toolsListed_) toolsListed_();
    return json{{"tools", tools_}};
  }
  if (initialized_ && method == "tools/call") return callTool(params);
  // None here becomes an error reply carrying kUnsupportedMethod, which the tests show with code
  // -32601.
  return std::nullopt;
}

json Session::callTool(const json& params) const {
  const auto* name = jsonMember<std::string>(params, "name");
  if (!name) return failedResult();
  json arguments = json::object();
  // Absent arguments become an empty object; present ones must be an object, so null or an array
  // is refused.
  if (const auto* given = jsonMember(params, "arguments")) {
    if (!given->is_object()) return failedResult();
    arguments = *given;
  }
  std::string toolName = *name;
  if (toolName.starts_with(kSocketPrefix)) {
    toolName = std::string(kHostPrefix) + toolName.substr(kSocketPrefix.size());
  }
  // A tool listed as tavik_audit is thus never callable: either spelling maps to velmira_audit,
  // which is not in toolNames_.
  if (!toolName.starts_with(kHostPrefix) || !toolNames_.contains(toolName)) return failedResult();

  json request = {{"name", std::string(kSocketPrefix) + toolName.substr(kHostPrefix.size())},
                  {"arguments", std::move(arguments)}};
  if (antigravity_) request["client"] = kAntigravityClient;
  try {
    json reply = forward_(request);
    const auto ok = jsonMember<bool>(reply, "ok");
    // Only a boolean false ok marks an error; a missing ok, the string "false" or 0 do not.
    const bool isError = ok && !*ok;
    std::string text = jsonCompact(reply);
    return {{"content", json::array({{{"type", "text"}, {"text", std::move(text)}}})},
            {"structuredContent", std::move(reply)},
            {"isError", isError}};
  } catch (const std::exception&) {
    // The host learns only that the application cannot be reached, never why.
    return failedResult();
  }
}

}  // namespace project_mcp

int DesktopAgentMCP::main(int argc, const char* const* argv) {
  using namespace project_mcp;
  const auto commandLine = parseCommandLine(argc, argv);
  if (!commandLine) return kUsageExitStatus;
  auto tools = loadTools(commandLine->toolsPath);
  if (!tools) return kUsageExitStatus;
  const bool antigravity = isAntigravityMode(commandLine->toolsPath);

  // Both threads use only this copy of the socket path.
  const std::string socketPath = commandLine->socketPath;
  // Opens a connection per call; a throw here is caught by callTool and by the heartbeat callback.
  auto forward = [socketPath](const nlohmann::json& request) {
    return DesktopAgentWire::request(request, socketPath);
  };
  // Once started it calls the lambda every kReadinessPeriod; a failed readiness call is swallowed
  // so the heartbeat goes on.
  ReadinessHeartbeat heartbeat(
      [forward] {
        try {
          forward(readinessCall());
        } catch (const std::exception&) {
          // A missed announcement is made up by the next one.
        }
      },
      kReadinessPeriod);
  // The session holds a reference to heartbeat, which is declared first and so outlives it.
  Session session(std::move(*tools), antigravity, forward, [&heartbeat] { heartbeat.start(); });

  mcp::LineReader reader(
      STDIN_FILENO, {.maximumBytes = DesktopAgentWire::maximumBytes, .stripCarriageReturn = true});
  while (auto line = reader.next()) {
    if (auto reply = session.handle(*line)) {
      // SIGPIPE is ignored, so a closed reader gives EPIPE, which is not this loop's concern.
      (void)tryWriteAll(STDOUT_FILENO, *reply);
    }
  }
  // Waits up to kFirstAnnouncementGrace for a readiness call still under way, so a session ending
  // right after tools/list still announces the host.
  heartbeat.stop(kFirstAnnouncementGrace);
  // Exit status is 0 at end of input even if some replies could not be written.
  return 0;
}

}  // namespace velmira

// The project MCP server: serves the tool list it was given and forwards each permitted
// "tools/call" to the running application over its agent socket, one connection per call.
// In Antigravity mode it also announces every 12 s that the host has loaded its tools.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/main_queue.h"

namespace velmira {

struct DesktopAgentBuild {
  static constexpr std::string_view version = "1.1.3";
};

namespace project_mcp {

inline constexpr int kUsageExitStatus = 64;
inline constexpr std::string_view kNotConnectedText = "VELMIRA_DESKTOP_NOT_CONNECTED";
inline constexpr std::string_view kUnsupportedMethod = "Unsupported method";
inline constexpr std::string_view kAntigravityToolsName = "antigravity-tools.json";
inline constexpr Duration kReadinessPeriod = std::chrono::seconds(12);
// How long the end of input waits for a first announcement still under way; a host that ends
// the session gives the server about this long before it sends a signal.
inline constexpr Duration kFirstAnnouncementGrace = std::chrono::seconds(2);

struct CommandLine {
  std::string socketPath;
  std::filesystem::path toolsPath;
};

// Exactly `--socket <absolute path> --tools <absolute path>`, else none.
std::optional<CommandLine> parseCommandLine(int argc, const char* const* argv);

// The tools file: a JSON array of objects, else none.
std::optional<nlohmann::json> loadTools(const std::filesystem::path& toolsPath);

// Antigravity mode: the tools file is named exactly "antigravity-tools.json".
bool isAntigravityMode(const std::filesystem::path& toolsPath);

// The readiness call of Antigravity mode.
nlohmann::json readinessCall();

// One client's session over standard input and output.
class Session {
 public:
  // One blocking exchange with the application: the request object → its reply object.
  // Throws on any failure.
  using Forward = std::function<nlohmann::json(const nlohmann::json& request)>;

  // `tools` is served verbatim; `toolsListed` runs at each served "tools/list" in Antigravity
  // mode (the program starts its heartbeat there, once).
  Session(nlohmann::json tools, bool antigravity, Forward forward,
          std::function<void()> toolsListed = {});

  // The reply line for one input line (compact JSON and a newline), or none when the line
  // deserves no answer.
  std::optional<std::string> handle(std::string_view line);

 private:
  std::optional<nlohmann::json> answer(std::string_view method, const nlohmann::json& params);
  nlohmann::json callTool(const nlohmann::json& params) const;

  nlohmann::json tools_;
  std::set<std::string, std::less<>> toolNames_;
  bool antigravity_;
  Forward forward_;
  std::function<void()> toolsListed_;
  bool initialized_ = false;
};

}  // namespace project_mcp

// The program `velmira-project-mcp`.
struct DesktopAgentMCP {
  // Checks the command line and the tools file, serves standard input until its end; returns
  // the exit status.
  static int main(int argc, const char* const* argv);
};

}  // namespace velmira

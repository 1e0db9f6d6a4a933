// The creation-context MCP server: one read-only tool that serves the creation request file the
// companion wrote. The file is read afresh at every call and never changed.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/creation_limits.h"

namespace velmira::CreationMCP {

inline constexpr std::size_t kMaximumLineBytes = 1'048'576;
inline constexpr std::string_view kToolName = "tavik_creation_context";
inline constexpr std::string_view kUnsupportedMethod =
    "Unsupported method or initialization required";
inline constexpr std::string_view kToolFailureText = "没有可读取的创建请求；请停止，不要猜测内容。";
inline constexpr std::string_view kUnknownToolMessage = "未知工具或参数。";
inline constexpr std::string_view kStaleRequestMessage = "请求已失效。";
inline constexpr std::string_view kInvalidArgumentsMessage = "Invalid creation context arguments.";
inline constexpr std::string_view kRejectedLine = "Creation context rejected.\n";

// The tool result for the context file at `contextURL`. Throws CreationError (or
// std::system_error for a platform failure) when the file cannot be served.
nlohmann::json readContext(const std::filesystem::path& contextURL);

// One client's session: all the state there is, whether "initialize" has been seen.
class Session {
 public:
  explicit Session(std::filesystem::path contextURL);

  // The reply line for one input line (sorted keys, "/" escaped, ended by a newline), or none
  // when the line deserves no answer.
  std::optional<std::string> handle(std::string_view line);

 private:
  // The "result" of a request, or none for a method that is refused.
  std::optional<nlohmann::json> answer(std::string_view method, const nlohmann::json& params);
  nlohmann::json callTool(const nlohmann::json& params) const;

  std::filesystem::path contextURL_;
  bool initialized_ = false;
};

// Serves `input` until end of input. A reply that cannot be serialised or written ends the
// loop with an exception.
void serve(const std::filesystem::path& contextURL, int input = STDIN_FILENO,
           int output = STDOUT_FILENO);

// The program: checks the command line and serves; returns the exit status.
int main(int argc, const char* const* argv);

}  // namespace velmira::CreationMCP

// What a Codex child of the companion is started with: the configuration overrides that switch
// off every feature the companion does not use, register the creation-context server as the
// required MCP server "tavik" and force ChatGPT sign-in with the keyring store; and an
// environment built from scratch.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmira {

// Features switched off, in command-line order ("features." + name + "=false").
inline constexpr std::array<std::string_view, 22> kCodexDisabledFeatures = {
    "secret_auth_storage",
    "shell_tool",
    "unified_exec",
    "shell_snapshot",
    "apps",
    "browser_use",
    "browser_use_external",
    "computer_use",
    "hooks",
    "plugins",
    "multi_agent",
    "skill_search",
    "skill_mcp_dependency_install",
    "memories",
    "unbounded_connection_retries",
    "view_image",
    "image_generation",
    "code_mode",
    "workspace_dependencies",
    "goals",
    "tool_suggest",
    "sleep_tool"};

// The 61 arguments after the executable: 30 "-c" overrides, then "app-server". The two paths
// are JSON strings, compact, "/" unescaped and in raw UTF-8 (the CLI reads them as TOML, which
// refuses surrogate escapes); a path that is not UTF-8 throws std::invalid_argument.
std::vector<std::string> codexArguments(const std::filesystem::path& helper,
                                        const std::filesystem::path& contextFile);

// Variables of the companion that reach the child when it has them. The keyring credential
// store lives in the Secret Service, reached over the session bus, so the bus address and the
// runtime folder travel along with TMPDIR.
inline constexpr std::array<std::string_view, 3> kCodexPassedVariables = {
    "TMPDIR", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};

// The companion's values of kCodexPassedVariables.
std::map<std::string, std::string> passedEnvironment();

// Exactly PATH (the executable's folder, then the fixed search list), CODEX_HOME, HOME (the
// user's home folder from the password database, passwordDatabaseHome()), LANG, and the passed
// variables that are present.
std::map<std::string, std::string> codexEnvironment(
    const std::filesystem::path& executable, const std::filesystem::path& codexHome,
    const std::filesystem::path& userHome, const std::map<std::string, std::string>& passed);

}  // namespace velmira

// The files the application writes for Google Antigravity: the workspace rules file
// ".agents/rules/velmira.md" of each matched workspace folder, and the application's entry in
// Antigravity's "mcp_config.json", which starts the Antigravity agent's MCP server. Both are
// changed only through edit() (antigravity_files.h); removal undoes only what this application
// wrote, and an MCP file left with nothing else goes back to what it was before.
//
// Main thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/bundle_info.h"
#include "platform/user_defaults.h"

namespace velmira {

// What Antigravity's MCP entry names of the Antigravity agent.
struct AntigravityBridge {
  std::filesystem::path toolExecutable;  // bin/velmira-antigravity-mcp
  std::filesystem::path bin;             // the agent folder's bin
  std::string socketPath;
  // Socket paths of earlier versions: an entry naming one is still this application's own.
  std::vector<std::string> formerSocketPaths = {};
};

class AntigravityConfiguration {
 public:
  static constexpr std::string_view defaultServer = "velmira_antigravity";

  // `home`: the user's home folder, below which the default configuration folder lies.
  AntigravityConfiguration(UserDefaults& defaults, const BundleInfo& bundle,
                           std::filesystem::path home);

  // Info "VelmiraAntigravityConfigDirectory", else ~/.gemini/config.
  std::filesystem::path configDirectory() const;
  // Info "VelmiraAntigravityServer" (exactly, even empty), else "velmira_antigravity".
  const std::string& server() const { return server_; }
  // Names of earlier entries and rules texts that are recognised and migrated.
  std::vector<std::string> formerServerNames() const;

  std::string rulesText(const std::string& id) const;
  std::set<std::string> earlierRulesTexts(const std::string& id) const;

  // Installs (install) or removes the rules file of page project `id` in `workspace`. Throws
  // "InvalidStateError" / "WORKSPACE_CONFIG_CONFLICT" when installing over a foreign text, and
  // the errors of workspaceFile() and edit().
  void configure(const std::filesystem::path& workspace, const std::string& id, bool install);
  // Adds or refreshes (install) or removes the application's MCP entry. Throws
  // "NotAllowedError" / "ANTIGRAVITY_DISABLED" (after writing) when the user turned the entry
  // off; "InvalidStateError" / "WORKSPACE_CONFIG_CONFLICT" for a foreign entry under the name
  // when installing; "DataError" for content that is no JSON object or "mcpServers" that is no
  // object; the errors of workspaceFile() and edit().
  void registerServer(const AntigravityBridge& bridge, bool install);

  // The MCP file's new content for `current` (none: no file). Sets `disabled` when the entry
  // carries "disabled": true. `firstServers`, when given, holds the server names of the first
  // content of one edit (recorded by the first call): content that lacks one of them other
  // than this application's own throws UnsettledContent, as does content that is no JSON.
  std::optional<std::string> transform(
      const std::optional<std::string>& current, const AntigravityBridge& bridge, bool install,
      bool& disabled, std::optional<std::set<std::string>>* firstServers = nullptr);

 private:
  UserDefaults& defaults_;
  const BundleInfo& bundle_;
  std::filesystem::path home_;
  std::string server_;
};

}  // namespace velmira

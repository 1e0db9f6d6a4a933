// What an agent endpoint installs before its first listener of a run: the project MCP server
// and the tool lists copied from the bundle into the agent folder (both agents), and for the
// control agent a local Codex plugin marketplace whose MCP configuration starts that copy,
// registered through the Codex CLI.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/desktop_agent.h"
#include "common/desktop_components.h"

namespace velmira {

// The three plugin files, as JSON values.
struct CodexPluginFiles {
  nlohmann::json plugin;       // marketplace/plugin/.codex-plugin/plugin.json
  nlohmann::json mcp;          // marketplace/plugin/.mcp.json
  nlohmann::json marketplace;  // marketplace/.agents/plugins/marketplace.json
};

// `version`: the bundle's "CFBundleShortVersionString", or "0.1.0" when it has none.
CodexPluginFiles codexPluginFiles(const DesktopAgentPaths& paths, const std::string& version);

class DesktopAgentInstallation final : public DesktopAgentInstaller {
 public:
  using MakeProjects = std::function<std::unique_ptr<CodexAppServer>()>;

  // `makeProjects` gives the app-server client of one plugin registration.
  DesktopAgentInstallation(std::string pluginVersion, MakeProjects makeProjects);

  // prepareBridge() for the Antigravity agent, preparePlugin() for the control agent.
  Task<void> prepare(DesktopAgentPaths paths) override;
  // Stops the plugin registration at work, if any.
  void stop() override;

  // Copies the server program (mode 0700) and the tool lists (0600) into bin, rewriting only
  // what differs and setting the mode every time. Throws DesktopError "NotAllowedError" /
  // "AGENT_CONNECTION_FAILED" for a folder that is not private, std::system_error otherwise.
  static void prepareBridge(const DesktopAgentPaths& paths);
  // prepareBridge(), the plugin files (anything else in the plugin folder is removed, links
  // themselves and never what they point to), then the registration through the Codex CLI.
  Task<void> preparePlugin(DesktopAgentPaths paths);

 private:
  std::string pluginVersion_;
  MakeProjects makeProjects_;
  CodexAppServer* pluginInstaller_ = nullptr;
};

}  // namespace velmira

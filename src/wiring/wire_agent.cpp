// The agent endpoints: DesktopAgent with its installation (bridge files for both agents, the
// Codex plugin for the control agent, each registration on an app-server client of its own).
#include "agent/agent_installation.h"
#include "agent/desktop_agent.h"
#include "wiring/wiring_context.h"

namespace velmira::wiring {

namespace {

constexpr std::string_view kVersionKey = "CFBundleShortVersionString";
constexpr std::string_view kDefaultPluginVersion = "0.1.0";

std::shared_ptr<DesktopAgentInstaller> installer(WiringContext& context) {
  const auto version = context.platform.bundle().string(std::string(kVersionKey));
  return std::make_shared<DesktopAgentInstallation>(
      version.value_or(std::string(kDefaultPluginVersion)),
      [&context] { return makeAppServer(context); });
}

}  // namespace

std::unique_ptr<AgentEndpoint> makeAgent(WiringContext& context,
                                         const std::filesystem::path& resources, bool antigravity) {
  return std::make_unique<DesktopAgent>(context.queue, context.platform.bundle(), resources,
                                        antigravity, installer(context));
}

}  // namespace velmira::wiring

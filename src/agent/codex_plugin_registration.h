// The registration of the application's local Codex plugin marketplace and plugin, through one
// app-server of the Codex project client.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/desktop_components.h"
#include "common/task.h"

namespace velmira {

// The names the plugin files and the registration share.
namespace codex_plugin {
inline constexpr std::string_view kMarketplaceName = "velmira-desktop-local";
inline constexpr std::string_view kPluginName = "velmira-desktop";
// The marketplace's plugin list, inside the marketplace folder.
inline constexpr std::string_view kMarketplaceList = ".agents/plugins/marketplace.json";
}  // namespace codex_plugin

// Registers the local marketplace at `marketplace` and installs the plugin from it, with the
// plugin feature switched off in the child (`hostDirectory`, if given, is its CODEX_HOME), then
// proves both from the configuration read back. Throws the app-server errors of `appServer`;
// "InvalidStateError" / "AGENT_CONNECTION_FAILED" when the marketplace name is registered at
// another folder (nothing is written); "NotAllowedError" / "AGENT_CONNECTION_FAILED" when the
// plugin needs apps authorised; "OperationError" / "AGENT_CONNECTION_FAILED" when the
// configuration read back does not show it. `appServer.stop()` cancels it.
Task<void> registerCodexPlugin(CodexAppServer& appServer, std::string marketplace,
                               std::optional<std::string> hostDirectory);

}  // namespace velmira

/*
 * Registers a local plugin marketplace with a Codex app-server and installs the plugin from it, as
 * one operation of that server. It reads the configuration to refuse a marketplace name already
 * bound to another folder, upserts the marketplace entry, installs the plugin, then reads the
 * configuration again to confirm both. The operation token from start() is ended on success and on
 * every failure.
 */
#include "agent/codex_plugin_registration.h"

#include <filesystem>

#include "common/agent_protocol.h"
#include "common/codex_protocol.h"
#include "common/desktop_error.h"
#include "common/json.h"

namespace velmira {
using nlohmann::json;

namespace {

using codex_plugin::kMarketplaceList;
using codex_plugin::kMarketplaceName;
using codex_plugin::kPluginName;
constexpr std::string_view kInstalledPlugin = "velmira-desktop@velmira-desktop-local";

// A missing or wrongly typed object on the way counts as empty.
const json& member(const json& object, std::string_view key) {
  static const json empty = json::object();
  const json* found = jsonMember(object, key);
  return found ? *found : empty;
}

const json& marketplaceEntry(const json& config) {
  return member(member(config, "marketplaces"), kMarketplaceName);
}

// Built outside the coroutine (GCC 12 keeps no braced literals across a suspension).
json readParams() { return {{"includeLayers", false}}; }

json writeParams(const std::string& marketplace) {
  // The key path is the marketplace name under "marketplaces", so the upsert replaces only that
  // one entry.
  return {{"keyPath", "marketplaces." + std::string(kMarketplaceName)},
          {"mergeStrategy", "upsert"},
          {"value", {{"source_type", "local"}, {"source", marketplace}}}};
}

json installParams(const std::string& marketplace) {
  return {{"pluginName", kPluginName},
          {"marketplacePath", (std::filesystem::path(marketplace) / kMarketplaceList).string()}};
}

[[noreturn]] void refuse(std::string_view name) {
  throw DesktopError(name, AgentMessage::ConnectionFailed);
}

}  // namespace

Task<void> registerCodexPlugin(CodexAppServer& appServer, std::string marketplace,
                               std::optional<std::string> hostDirectory) {
  // Each operand is named first: GCC 12 destroys temporaries of a co_await operand twice.
  auto starting = appServer.start(std::move(hostDirectory), false);
  // `mine` must reach appServer.end() on every exit, which the try block below and the last line
  // guarantee.
  const CodexAppServer::Operation mine = co_await std::move(starting);
  try {
    auto reading = appServer.request(codex::kConfigRead, readParams());
    const json first = co_await std::move(reading);
    const json* config = jsonMember<json::object_t>(first, "config");
    if (!config) throw DesktopError::failure("config/read answered no config object");
    const json& registered = member(marketplaceEntry(*config), "source");
    // Only a string source naming a different folder refuses. A missing or non-string source, or
    // the same folder, goes on to the write.
    if (registered.is_string() && registered.get<std::string>() != marketplace) {
      refuse(ErrorName::InvalidStateError);
    }

    auto writing = appServer.request(codex::kConfigValueWrite, writeParams(marketplace));
    co_await std::move(writing);

    auto installing = appServer.request(codex::kPluginInstall, installParams(marketplace));
    const json installed = co_await std::move(installing);
    const json* apps = jsonMember<json::array_t>(installed, "appsNeedingAuth");
    // A reply without the array counts as a refusal, just like one that lists apps.
    if (!apps || !apps->empty()) refuse(ErrorName::NotAllowedError);

    auto rereading = appServer.request(codex::kConfigRead, readParams());
    const json second = co_await std::move(rereading);
    const json& configured = member(second, "config");
    const json& enabled =
        member(member(member(configured, "plugins"), kInstalledPlugin), "enabled");
    const json& source = member(marketplaceEntry(configured), "source");
    // Confirmation needs the plugin's "enabled" to be boolean true and the marketplace source to
    // equal the requested folder exactly.
    if (!enabled.is_boolean() || !enabled.get<bool>() || !source.is_string() ||
        source.get<std::string>() != marketplace) {
      refuse(ErrorName::OperationError);
    }
  } catch (...) {
    // The operation is ended before the error is rethrown, so a failed registration still releases
    // it.
    appServer.end(mine);
    throw;
  }
  appServer.end(mine);
}

}  // namespace velmira

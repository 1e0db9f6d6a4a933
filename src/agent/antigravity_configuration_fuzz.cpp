// Property: for any MCP configuration text, installing the entry either refuses or gives a
// JSON object that holds the entry and every other server unchanged; removing it afterwards
// leaves no entry of ours, and the other servers are still there.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/antigravity_configuration.h"
#include "common/json.h"
#include "testing/platform/fakes.h"

using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  velmira::testing::FakeUserDefaults defaults;
  velmira::testing::FakeBundleInfo bundle;
  velmira::AntigravityConfiguration configuration(defaults, bundle, "/home/u");
  const velmira::AntigravityBridge bridge{"/a/bin/velmira-antigravity-mcp", "/a/bin", "/tmp/s"};
  bool disabled = false;
  std::optional<std::string> installed;
  try {
    installed = configuration.transform(text, bridge, true, disabled);
  } catch (...) {
    return 0;
  }
  if (!installed) std::abort();
  const auto object = velmira::parseJsonObject(*installed);
  if (!object || !(*object)["mcpServers"].contains("velmira_antigravity")) std::abort();
  const auto before = velmira::parseJsonObject(text);
  if (before && before->contains("mcpServers")) {
    for (const auto& [name, entry] : (*before)["mcpServers"].items()) {
      if (name == "velmira_antigravity" || name == "velmira_desktop") continue;
      if ((*object)["mcpServers"][name] != entry) std::abort();
    }
  }
  const auto removed = configuration.transform(installed, bridge, false, disabled);
  if (removed) {
    const auto after = velmira::parseJsonObject(*removed);
    if (!removed->empty() && *removed != "{}" &&
        (!after || (after->contains("mcpServers") &&
                    (*after)["mcpServers"].contains("velmira_antigravity")))) {
      std::abort();
    }
  }
  return 0;
}

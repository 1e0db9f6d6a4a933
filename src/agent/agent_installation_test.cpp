#include "agent/agent_installation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "common/desktop_error.h"
#include "common/json.h"
#include "testing/component_doubles.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct stat statOf(const fs::path& file) {
  struct stat info {};
  ::lstat(file.c_str(), &info);
  return info;
}
mode_t modeOf(const fs::path& file) { return statOf(file).st_mode & 07777; }

class InstallationTest : public ::testing::Test {
 protected:
  InstallationTest() : base(fs::canonical(dir.path())) {
    fs::create_directories(base / "Resources/Agent");
    source("velmira-project-mcp", "#!/bin/sh\nserver\n");
    source("agent-tools.json", R"([{"name":"velmira_status"}])");
    source("antigravity-tools.json", R"([{"name":"velmira_connect"}])");
  }
  void source(const std::string& name, const std::string& bytes) {
    testing::writeFile(base / "Resources/Agent" / name, bytes);
  }
  DesktopAgentPaths paths(bool antigravity) const {
    DesktopAgentPaths p;
    p.resources = base / "Resources";
    p.root = base / "Agent";
    p.bin = p.root / "bin";
    p.toolExecutable = p.bin / (antigravity ? "velmira-antigravity-mcp" : "velmira-project-mcp");
    p.socketPath = "/tmp/velmira-agent-501-0123456789ab/" +
                   std::string(antigravity ? "antigravity.sock" : "control.sock");
    p.antigravity = antigravity;
    return p;
  }

  testing::TempDir dir;
  fs::path base;
};

TEST_F(InstallationTest, BridgeFilesWithTheirModes) {
  const auto p = paths(true);
  DesktopAgentInstallation::prepareBridge(p);
  EXPECT_EQ(testing::readFile(p.bin / "velmira-antigravity-mcp"), "#!/bin/sh\nserver\n");
  EXPECT_EQ(modeOf(p.bin / "velmira-antigravity-mcp"), 0700u);
  EXPECT_EQ(modeOf(p.bin / "tools.json"), 0600u);
  EXPECT_EQ(testing::readFile(p.bin / "antigravity-tools.json"), R"([{"name":"velmira_connect"}])");
  EXPECT_EQ(modeOf(p.bin / "antigravity-tools.json"), 0600u);
  EXPECT_EQ(modeOf(p.root), 0700u);
  EXPECT_EQ(modeOf(p.bin), 0700u);
  EXPECT_FALSE(fs::exists(p.root / "marketplace"));
  EXPECT_FALSE(fs::exists(p.bin / "velmira-project-mcp"));
}

TEST_F(InstallationTest, UnchangedFilesKeepTheirInodeAndGetTheirModeBack) {
  const auto p = paths(false);
  DesktopAgentInstallation::prepareBridge(p);
  const auto before = statOf(p.toolExecutable).st_ino;
  ::chmod(p.toolExecutable.c_str(), 0755);
  ::chmod((p.bin / "tools.json").c_str(), 0644);
  DesktopAgentInstallation::prepareBridge(p);
  EXPECT_EQ(statOf(p.toolExecutable).st_ino, before);
  EXPECT_EQ(modeOf(p.toolExecutable), 0700u);
  EXPECT_EQ(modeOf(p.bin / "tools.json"), 0600u);

  source("velmira-project-mcp", "#!/bin/sh\nnew server\n");
  DesktopAgentInstallation::prepareBridge(p);
  EXPECT_NE(statOf(p.toolExecutable).st_ino, before);
  EXPECT_EQ(testing::readFile(p.toolExecutable), "#!/bin/sh\nnew server\n");
  EXPECT_EQ(modeOf(p.toolExecutable), 0700u);
}

TEST_F(InstallationTest, LinkAtTheDestinationIsReplacedNotFollowed) {
  const auto p = paths(false);
  fs::create_directories(p.bin);
  ::chmod(p.root.c_str(), 0700);
  ::chmod(p.bin.c_str(), 0700);
  testing::writeFile(base / "victim",
                     R"([{"name":"velmira_status"}])");  // same bytes as the source
  ::chmod((base / "victim").c_str(), 0640);
  fs::create_symlink(base / "victim", p.bin / "tools.json");
  DesktopAgentInstallation::prepareBridge(p);
  EXPECT_FALSE(fs::is_symlink(p.bin / "tools.json"));
  EXPECT_EQ(modeOf(p.bin / "tools.json"), 0600u);
  EXPECT_EQ(modeOf(base / "victim"), 0640u);
}

TEST_F(InstallationTest, FailuresStopTheInstallation) {
  auto p = paths(false);
  fs::remove(base / "Resources/Agent/agent-tools.json");
  EXPECT_THROW(DesktopAgentInstallation::prepareBridge(p), std::system_error);
  EXPECT_TRUE(fs::exists(p.toolExecutable));  // installed in order up to the failure

  fs::create_directories(base / "Open");
  ::chmod((base / "Open").c_str(), 0755);
  p.root = base / "Open";
  p.bin = p.root / "bin";
  try {
    DesktopAgentInstallation::prepareBridge(p);
    FAIL();
  } catch (const DesktopError& error) {
    EXPECT_EQ(error, DesktopError("NotAllowedError", "AGENT_CONNECTION_FAILED"));
  }
}

TEST_F(InstallationTest, PluginFiles) {
  const auto p = paths(false);
  const auto files = codexPluginFiles(p, "0.1.0");
  EXPECT_EQ(files.plugin, (json{{"name", "velmira-desktop"},
                                {"version", "0.1.0"},
                                {"description",
                                 "Use the work plans and project resources in the connected "
                                 "Velmira desktop library."},
                                {"mcpServers", "./.mcp.json"}}));
  const json& server = files.mcp["mcpServers"]["velmira_desktop"];
  EXPECT_EQ(files.mcp["mcpServers"].size(), 1u);
  EXPECT_EQ(server["command"], (p.bin / "velmira-project-mcp").string());
  EXPECT_EQ(server["args"], (json{"--socket", "/tmp/velmira-agent-501-0123456789ab/control.sock",
                                  "--tools", (p.bin / "tools.json").string()}));
  EXPECT_EQ(server["default_tools_approval_mode"], "prompt");
  EXPECT_EQ(server["tools"].size(), 32u);
  EXPECT_EQ(server["tools"]["tavik_search_memories"], (json{{"approval_mode", "approve"}}));
  EXPECT_EQ(server["tools"]["velmira_connections"], (json{{"approval_mode", "approve"}}));
  EXPECT_EQ(
      files.marketplace,
      json::parse(R"({"name":"velmira-desktop-local","interface":{"displayName":"Velmira Desktop"},
              "plugins":[{"name":"velmira-desktop","source":{"source":"local","path":"./plugin"},
              "policy":{"installation":"AVAILABLE","authentication":"ON_INSTALL"},
              "category":"Productivity"}]})"));
}

// A host folder that is not private fails the installation before any Codex CLI is started.
TEST_F(InstallationTest, HostFolderMustBePrivate) {
  auto p = paths(false);
  p.hostDirectory = base / "host";
  fs::create_directories(*p.hostDirectory);
  ::chmod(p.hostDirectory->c_str(), 0755);
  int clients = 0;
  DesktopAgentInstallation installation("1.0.0", [&] {
    ++clients;
    return std::make_unique<testing::FakeAppServer>();
  });
  std::exception_ptr failure;
  spawn(installation.prepare(p), [&](std::exception_ptr e) { failure = e; });
  ASSERT_TRUE(failure);
  EXPECT_EQ(clients, 0);
  // The plugin files were written, with every slash escaped, 0600.
  const fs::path mcp = p.root / "marketplace/plugin/.mcp.json";
  EXPECT_EQ(modeOf(mcp), 0600u);
  EXPECT_NE(testing::readFile(mcp).find("\\/bin\\/velmira-project-mcp"), std::string::npos);
  EXPECT_EQ(*parseJson(testing::readFile(p.root / "marketplace/plugin/.codex-plugin/plugin.json")),
            codexPluginFiles(p, "1.0.0").plugin);

  // Missing, it is made 0700 and the registration is attempted (no Codex CLI here).
  fs::remove(*p.hostDirectory);
  failure = nullptr;
  spawn(installation.prepare(p), [&](std::exception_ptr e) { failure = e; });
  EXPECT_EQ(modeOf(*p.hostDirectory), 0700u);
  EXPECT_EQ(clients, 1);
  try {
    std::rethrow_exception(failure);
  } catch (const DesktopError& error) {
    EXPECT_EQ(error, DesktopError("NotFoundError", "CODEX_NOT_INSTALLED"));
  }
}

// Codex installs the whole plugin folder: what someone else put there is removed (links
// themselves, never what they lead to), and the plugin's own files stay.
TEST_F(InstallationTest, PluginFolderHoldsOnlyThePluginsOwnFiles) {
  const auto p = paths(false);
  const fs::path plugin = p.root / "marketplace/plugin";
  fs::create_directories(plugin / "skills/extra");
  fs::create_directories(plugin / ".codex-plugin/hooks");
  for (const auto& folder : {p.root, p.root / "marketplace", plugin, plugin / ".codex-plugin"}) {
    ::chmod(folder.c_str(), 0700);
  }
  testing::writeFile(plugin / "skills/extra/SKILL.md", "planted");
  testing::writeFile(plugin / ".codex-plugin/hooks/run.sh", "planted");
  testing::writeFile(plugin / ".codex-plugin/extra.json", "{}");
  fs::create_directories(base / "outside/kept");
  testing::writeFile(base / "outside/kept/file", "not ours to remove");
  fs::create_symlink(base / "outside", plugin / "linked-folder");
  fs::create_symlink(base / "outside/kept/file", plugin / ".codex-plugin/linked-file");
  testing::writeFile(p.root / "marketplace/unrelated", "outside the plugin folder");

  DesktopAgentInstallation installation("1.0.0",
                                        [&] { return std::make_unique<testing::FakeAppServer>(); });
  spawn(installation.prepare(p), [](std::exception_ptr) {});  // no Codex CLI: registration fails

  auto names = [](const fs::path& folder) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
      found.insert(entry.path().filename().string());
    }
    return found;
  };
  EXPECT_EQ(names(plugin), (std::set<std::string>{".codex-plugin", ".mcp.json"}));
  EXPECT_EQ(names(plugin / ".codex-plugin"), std::set<std::string>{"plugin.json"});
  EXPECT_EQ(testing::readFile(base / "outside/kept/file"), "not ours to remove");
  EXPECT_TRUE(fs::exists(p.root / "marketplace/unrelated"));
  EXPECT_EQ(*parseJson(testing::readFile(plugin / ".codex-plugin/plugin.json")),
            codexPluginFiles(p, "1.0.0").plugin);
}

}  // namespace
}  // namespace velmira

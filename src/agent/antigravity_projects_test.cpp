#include "agent/antigravity_projects.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "common/desktop_error.h"
#include "testing/component_doubles.h"
#include "testing/platform/fakes.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kProjectA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kProjectB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class AntigravityProjectsTest : public ::testing::Test {
 protected:
  AntigravityProjectsTest() : base(fs::canonical(dir.path())) {
    bundle.info["VelmiraAntigravityConfigDirectory"] = (base / "config").string();
    fs::create_directories(base / "config/projects");
    for (const char* folder : {"f1", "f2", "shared", "codex1"})
      fs::create_directories(base / folder);
    bridge.toolPath = base / "Agent/bin/velmira-antigravity-mcp";
    bridge.binPath = base / "Agent/bin";
    bridge.socket = "/tmp/s.sock";
    projects = std::make_unique<AntigravityProjects>(
        defaults, bundle, std::make_unique<testing::FakeAppServer>(), base / "home");
  }
  void catalogueProject(const std::string& id, const std::vector<std::string>& folders) {
    json resources = json::array();
    for (const auto& f : folders) {
      resources.push_back({{"folder", {{"folderUri", "file://" + (base / f).string()}}}});
    }
    testing::writeFile(
        base / "config/projects" / (id + ".json"),
        json{{"id", id}, {"name", id}, {"projectResources", {{"resources", resources}}}}.dump());
  }
  json discover() {
    json answer;
    spawn<json>(projects->discover("lib", {}), [&](std::variant<std::exception_ptr, json> r) {
      if (r.index() == 1) answer = std::get<1>(r);
    });
    return answer;
  }
  fs::path rules(const std::string& folder) { return base / folder / ".agents/rules/velmira.md"; }

  testing::TempDir dir;
  fs::path base;
  testing::FakeUserDefaults defaults;
  testing::FakeBundleInfo bundle;
  testing::FakeAgent bridge;  // the Antigravity agent, for its installed paths
  std::unique_ptr<AntigravityProjects> projects;
};

TEST_F(AntigravityProjectsTest, DisabledLibraryIsRefusedAndCleansUp) {
  std::exception_ptr failure;
  spawn<json>(projects->discover("lib", {}), [&](std::variant<std::exception_ptr, json> r) {
    if (r.index() == 0) failure = std::get<0>(r);
  });
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), DesktopError);

  projects->setEnabled(true, "lib");
  catalogueProject(kProjectA, {"f1"});
  discover();
  EXPECT_EQ(projects->reconcile("lib", json{{{"id", "p1"}, {"antigravity", kProjectA}}}, bridge),
            (json{{"projects", {"host-p1"}}, {"unmatched", 0}, {"issues", 0}}));
  EXPECT_TRUE(fs::exists(rules("f1")));
  EXPECT_TRUE(fs::exists(base / "config/mcp_config.json"));
  EXPECT_EQ(projects->activeProject((base / "f1").string()), "host-p1");

  projects->setEnabled(false, "lib");
  EXPECT_EQ(projects->reconcile("lib", json{{{"id", "p1"}, {"antigravity", kProjectA}}}, bridge),
            (json{{"projects", json::array()}, {"unmatched", 0}, {"issues", 0}}));
  EXPECT_FALSE(fs::exists(rules("f1")));
  EXPECT_FALSE(fs::exists(base / "config/mcp_config.json"));  // back to its baseline: absent
  EXPECT_EQ(defaults.values.at("AntigravityWorkspaces.lib"), json::object());
}

// The stored workspaces and the configuration baseline are what undoes an installation: when
// either cannot be stored, nothing is installed that could not be undone later, and the
// operation fails instead of answering success.
TEST_F(AntigravityProjectsTest, UnstorableUndoRecordsFailTheOperation) {
  const json page{{{"id", "p1"}, {"antigravity", kProjectA}}};
  defaults.failure = EROFS;
  defaults.failingPrefix = "AntigravityEnabled.";
  EXPECT_THROW(projects->setEnabled(true, "lib"), std::system_error);
  EXPECT_FALSE(projects->enabled("lib"));
  defaults.failure.reset();
  projects->setEnabled(true, "lib");
  catalogueProject(kProjectA, {"f1"});
  discover();

  defaults.failure = ENOSPC;
  defaults.failingPrefix = "AntigravityConfigBaseline.";
  EXPECT_THROW(projects->reconcile("lib", page, bridge), std::system_error);
  EXPECT_FALSE(fs::exists(base / "config/mcp_config.json"));
  EXPECT_FALSE(fs::exists(rules("f1")));

  defaults.failingPrefix = "AntigravityWorkspaces.";
  EXPECT_THROW(projects->reconcile("lib", page, bridge), std::system_error);
  EXPECT_FALSE(fs::exists(rules("f1")));
  EXPECT_FALSE(projects->activeProject((base / "f1").string()));

  defaults.failure.reset();
  EXPECT_EQ(projects->reconcile("lib", page, bridge),
            (json{{"projects", {"host-p1"}}, {"unmatched", 0}, {"issues", 0}}));
  EXPECT_TRUE(fs::exists(rules("f1")));
}

TEST_F(AntigravityProjectsTest, ReconciliationTable) {
  projects->setEnabled(true, "lib");
  catalogueProject(kProjectA, {"f1", "shared"});
  catalogueProject(kProjectB, {"shared", "f2"});
  discover();
  // Before any Codex listing, a Codex-only project keeps the folders stored for it earlier.
  defaults.values["AntigravityWorkspaces.lib"] = {{"p3", (base / "codex1").string()}};
  const json page = {
      {{"id", "p1"}, {"antigravity", kProjectA}},  // f1 only: "shared" has two owners
      {{"id", "p2"}, {"antigravity", "7C9E6679-7425-40DE-944B-E07FC1F90AE7"}},  // no match
      {{"id", "p3"}, {"codex", "c3"}},                                          // its stored folder
      {{"id", "p4"}, {"codex", "c4"}, {"antigravity", kProjectB}},              // f2
      {{"codex", "c5"}},                                                        // no id: skipped
  };
  const json answer = projects->reconcile("lib", page, bridge);
  EXPECT_EQ(answer["projects"], (json{"host-p1", "host-p3", "host-p4"}));
  EXPECT_EQ(answer["unmatched"], 1);
  EXPECT_EQ(answer["issues"], 0);
  EXPECT_FALSE(projects->firstIssue());
  EXPECT_TRUE(fs::exists(rules("f1")));
  EXPECT_TRUE(fs::exists(rules("f2")));
  EXPECT_TRUE(fs::exists(rules("codex1")));
  EXPECT_FALSE(fs::exists(rules("shared")));
  // Twice in a row changes nothing.
  EXPECT_EQ(projects->reconcile("lib", page, bridge), answer);

  // Two page projects claiming one folder: neither keeps a rules file there.
  const json clash = {{{"id", "p1"}, {"antigravity", kProjectA}},
                      {{"id", "p5"}, {"antigravity", kProjectA}}};
  const json after = projects->reconcile("lib", clash, bridge);
  EXPECT_EQ(after["projects"], json::array());
  EXPECT_EQ(after["unmatched"], 2);
  EXPECT_FALSE(fs::exists(rules("f1")));
  EXPECT_FALSE(fs::exists(rules("f2")));

  // A foreign rules file counts one issue and stays; the path is still recorded.
  testing::writeFile(rules("f1"), "mine\n");
  const json foreign =
      projects->reconcile("lib", json{{{"id", "p1"}, {"antigravity", kProjectA}}}, bridge);
  EXPECT_EQ(foreign["issues"], 1);
  EXPECT_EQ(projects->firstIssue(), "installing the rules file in " + (base / "f1").string() +
                                        ": WORKSPACE_CONFIG_CONFLICT");
  EXPECT_EQ(testing::readFile(rules("f1")), "mine\n");
  EXPECT_EQ(defaults.values.at("AntigravityWorkspaces.lib")["p1"], json{(base / "f1").string()});

  // Every issue counts, not only the one named; once the user's files are gone a clean
  // reconciliation names none.
  testing::writeFile(rules("f2"), "mine too\n");
  const json both = {{{"id", "p1"}, {"antigravity", kProjectA}},
                     {{"id", "p4"}, {"antigravity", kProjectB}}};
  EXPECT_EQ(projects->reconcile("lib", both, bridge)["issues"], 2);
  EXPECT_TRUE(projects->firstIssue());
  fs::remove(rules("f1"));
  fs::remove(rules("f2"));
  const json clean = projects->reconcile("lib", both, bridge);
  EXPECT_EQ(clean["issues"], 0);
  EXPECT_EQ(clean["projects"], (json{"host-p1", "host-p4"}));
  EXPECT_FALSE(projects->firstIssue());
}

TEST_F(AntigravityProjectsTest, SwitchingLibrarySuspends) {
  projects->setEnabled(true, "lib");
  projects->setEnabled(true, "other");
  catalogueProject(kProjectA, {"f1"});
  discover();
  projects->reconcile("lib", json{{{"id", "p1"}, {"antigravity", kProjectA}}}, bridge);
  EXPECT_FALSE(projects->active().empty());
  projects->reconcile("other", json::array(), bridge);
  EXPECT_TRUE(projects->active().empty());
  EXPECT_TRUE(fs::exists(rules("f1")));  // stored workspaces are per library
}

}  // namespace
}  // namespace velmira

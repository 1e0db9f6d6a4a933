#include "agent/assistant_project_catalogue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/desktop_error.h"
#include "common/sha256.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kC = "9a5c2f0e-1b7d-4c3e-8f6a-2d4b5c6e7f80";

class CatalogueTest : public ::testing::Test {
 protected:
  CatalogueTest() : base(fs::canonical(dir.path()).string()), projects(base + "/projects") {
    fs::create_directory(projects);
  }

  static json project(const std::string& id, const std::string& name,
                      const std::vector<std::string>& folders = {}) {
    json resources = json::array();
    for (const auto& f : folders)
      resources.push_back({{"gitFolder", {{"folderUri", "file://" + f}}}});
    return {{"id", id}, {"name", name}, {"projectResources", {{"resources", resources}}}};
  }
  void put(const std::string& file, const json& content) {
    testing::writeFile(projects / file, content.dump());
  }
  AssistantProjectCatalogue read(std::optional<std::string> restrictTo = std::nullopt) {
    return AssistantProjectCatalogue(projects, restrictTo);
  }
  void expectBroken() {
    try {
      read();
      FAIL() << "the catalogue was read";
    } catch (const DesktopError& error) {
      EXPECT_EQ(error, DesktopError("DataError", "PROJECT_SYNC_FAILED"));
    }
  }

  testing::TempDir dir;
  std::string base;
  fs::path projects;
};

TEST_F(CatalogueTest, MissingFolderIsEmpty) {
  EXPECT_TRUE(AssistantProjectCatalogue(dir / "none", std::nullopt).projects().empty());
}

TEST_F(CatalogueTest, ForeignFilesArePassedOver) {
  fs::create_directories(base + "/w");
  put(std::string(kA) + ".json", project(kA, "kept", {base + "/w"}));
  put(std::string(kB) + ".JSON", project(kB, "upper-case extension"));
  put("notes.json", project(kB, "no UUID"));
  put(".hidden.json", project(kB, "hidden"));
  fs::create_directory(projects / (std::string(kC) + ".json"));
  fs::create_symlink(projects / (std::string(kA) + ".json"),
                     projects / (std::string(kB) + ".json"));
  ASSERT_EQ(
      ::mkfifo((projects / (std::string("1") + std::string(kC).substr(1) + ".json")).c_str(), 0600),
      0);
  const auto catalogue = read();
  ASSERT_EQ(catalogue.projects().size(), 1u);
  EXPECT_EQ(catalogue.projects()[0].id, kA);
  EXPECT_EQ(catalogue.projects()[0].folders, (std::set<std::string>{base + "/w"}));
}

TEST_F(CatalogueTest, UpperCaseStemAndSizeCap) {
  std::string upper = kA;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  put(upper + ".json", project(kA, "n"));
  // Exactly 4 MiB is read; one byte more is passed over without being read.
  std::string exact = project(kB, "n").dump();
  exact.insert(exact.size() - 1,
               ",\"pad\":\"" + std::string(4'194'304 - exact.size() - 9, 'x') + "\"");
  ASSERT_EQ(exact.size(), 4'194'304u);
  testing::writeFile(projects / (std::string(kB) + ".json"), exact);
  std::string over = project(kC, "n").dump();
  over.insert(over.size() - 1,
              ",\"pad\":\"" + std::string(4'194'305 - over.size() - 9, 'x') + "\"");
  testing::writeFile(projects / (std::string(kC) + ".json"), over);
  const auto catalogue = read();
  ASSERT_EQ(catalogue.projects().size(), 2u);
  EXPECT_EQ(catalogue.projects()[0].id, kA);
  EXPECT_EQ(catalogue.projects()[1].id, kB);
}

TEST_F(CatalogueTest, WrongContentBreaksTheWholeCatalogue) {
  for (const json& content : {json::array(), json::object(), json{{"name", "x"}},
                              json{{"id", kB}, {"name", "x"}}, json{{"id", 5}}}) {
    fs::remove_all(projects);
    fs::create_directory(projects);
    put(std::string(kA) + ".json", content);
    expectBroken();
  }
  testing::writeFile(projects / (std::string(kA) + ".json"), "{not json");
  EXPECT_THROW(read(), std::runtime_error);
}

TEST_F(CatalogueTest, PassOverRulesAndNames) {
  struct Case {
    json extra;
    std::string name;
    bool kept;
  } cases[] = {
      {{{"sidecar", false}}, "n", false},
      {{{"archived", true}}, "n", false},
      {{{"isArchived", true}}, "n", false},
      {{{"archived", "true"}}, "n", true},
      {json::object(), std::string(1000, 'x'), true},
      {json::object(), std::string(1001, 'x'), false},
      {json::object(), " \n\t ", false},
      {json::object(), "  padded  ", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(projects);
    fs::create_directory(projects);
    json content = project(kA, c.name);
    content.update(c.extra);
    put(std::string(kA) + ".json", content);
    const auto catalogue = read();
    EXPECT_EQ(catalogue.projects().size(), c.kept ? 1u : 0u) << content.dump().substr(0, 80);
    if (c.kept) {
      EXPECT_EQ(catalogue.projects()[0].name, c.name);
    }
  }
}

TEST(LocalFolder, FirstUsableMemberWins) {
  const json resource = {{"gitFolder", {{"folderUri", "file://elsewhere/x"}}},
                         {"folder", {{"folderUri", "file:///tmp/My%20Folder/./a/"}}}};
  EXPECT_EQ(AssistantLocalProject::localFolder(resource), "/tmp/My Folder/a");
  EXPECT_EQ(AssistantLocalProject::localFolder({{"folder", {{"folderUri", "file://localhost/x"}}}}),
            "/x");
  EXPECT_EQ(AssistantLocalProject::localFolder({{"folder", {{"folderUri", "relative/x"}}}}),
            std::nullopt);
  EXPECT_EQ(AssistantLocalProject::localFolder({{"folder", {{"folderUri", "https://h/x"}}}}),
            std::nullopt);
  EXPECT_EQ(AssistantLocalProject::localFolder({{"nonGitFolder", {{"folderUri", 3}}}}),
            std::nullopt);
}

TEST_F(CatalogueTest, RestrictionOwnersAndFolderKeys) {
  const std::string r = base + "/r";
  fs::create_directories(r + "/a");
  fs::create_directories(r + "/shared");
  put(std::string(kA) + ".json", project(kA, "a", {r + "/a"}));
  put(std::string(kB) + ".json", project(kB, "b", {r + "/shared"}));
  put(std::string(kC) + ".json", project(kC, "c", {r + "/shared"}));
  auto catalogue = read(r);
  EXPECT_EQ(catalogue.owners().at(r + "/shared"), (std::set<std::string>{kB, kC}));
  const json metadata = catalogue.metadata();
  ASSERT_EQ(metadata.size(), 3u);
  EXPECT_EQ(metadata[0], (json{{"id", kA}, {"name", "a"}, {"folderKey", folderKey(r + "/a")}}));
  EXPECT_FALSE(metadata[1].contains("folderKey"));
  fs::remove(r + "/a");
  EXPECT_FALSE(catalogue.metadata()[0].contains("folderKey"));

  // The root itself, a folder outside, or no folder at all do not qualify.
  for (const auto& folders :
       std::vector<std::vector<std::string>>{{r}, {r + "/a", base + "/s/b"}, {}}) {
    fs::remove_all(projects);
    fs::create_directory(projects);
    put(std::string(kA) + ".json", project(kA, "a", folders));
    EXPECT_TRUE(read(r).projects().empty());
  }
  // The root "/" followed by "/" begins no folder's path: it admits none.
  fs::remove_all(projects);
  fs::create_directory(projects);
  put(std::string(kA) + ".json", project(kA, "a", {r + "/a"}));
  EXPECT_EQ(read(r).projects().size(), 1u);
  EXPECT_TRUE(read("/").projects().empty());
}

TEST_F(CatalogueTest, TwoHundredProjects) {
  char id[37];
  for (int i = 0; i < 201; ++i) {
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    if (i < 200) put(std::string(id) + ".json", project(id, "n"));
  }
  put("notes.json", project(kA, "passed over"));
  EXPECT_EQ(read().projects().size(), 200u);
  put(std::string(id) + ".json", project(id, "n"));
  expectBroken();
}

}  // namespace
}  // namespace velmira

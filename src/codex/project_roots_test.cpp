#include "codex/project_roots.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using Roots = ProjectRoots::Roots;

TEST(ProjectRoots, OwnersAndInstructionFolders) {
  ProjectRoots roots;
  roots.replaceCatalogueRoots({{"A", {"/w"}}, {"B", {"/w", "/x"}}});
  EXPECT_EQ(roots.instructionOwners(),
            (std::map<std::string, std::string>{{"/w", "A"}, {"/x", "B"}}));
  EXPECT_EQ(roots.instructionDirectories(),
            (std::map<std::string, std::string>{{"A", "/w"}, {"B", "/x"}}));
  EXPECT_TRUE(roots.uniqueLocalFolders().empty());

  roots.replaceCatalogueRoots({{"A", {"/w"}}, {"B", {"/w"}}});
  EXPECT_TRUE(roots.instructionOwners().empty());
  EXPECT_EQ(roots.instructionDirectory("host-A", std::nullopt), std::nullopt);
  EXPECT_EQ(roots.unresolvedInstructionReason("A"), "workspace-shared");
  EXPECT_EQ(roots.unresolvedInstructionReason("Z"), "workspace-unavailable");
}

TEST(ProjectRoots, UniqueLocalFoldersNeedAnExistingUnsharedFolder) {
  testing::TempDir dir;
  const std::string base = fs::canonical(dir.path()).string();
  fs::create_directories(base + "/w");
  fs::create_directories(base + "/x");
  fs::create_directories(base + "/.chatgpt-projects/g-p-1");
  testing::writeFile(base + "/file", "");
  ProjectRoots roots;
  roots.replaceCatalogueRoots({{"A", {base + "/w"}},
                               {"B", {base + "/x"}},
                               {"C", {base + "/.chatgpt-projects/g-p-1"}},
                               {"D", {base + "/file"}},
                               {"E", {base + "/gone"}}});
  EXPECT_EQ(roots.uniqueLocalFolders(),
            (std::map<std::string, std::string>{{"A", base + "/w"}, {"B", base + "/x"}}));
}

TEST(ProjectRoots, AmbiguousProjectTakesTheFolderOfItsPreviousFile) {
  ProjectRoots roots;
  roots.replaceCatalogueRoots({{"C", {"/p", "/q"}}});
  EXPECT_EQ(roots.instructionDirectory("C", std::nullopt), std::nullopt);
  EXPECT_EQ(roots.unresolvedInstructionReason("C"), "workspace-ambiguous");
  EXPECT_EQ(roots.instructionDirectory("C", "/q/README.md"), std::nullopt);
  EXPECT_EQ(roots.instructionDirectory("C", "q/AGENTS.md"), std::nullopt);
  EXPECT_EQ(roots.instructionDirectory("host-C", "/q/AGENTS.md"), "/q");
  roots.replaceCatalogueRoots({{"C", {"/p", "/q"}}});
  EXPECT_EQ(roots.instructionDirectory("C", std::nullopt), "/q");
}

TEST(ProjectRoots, MatchingByFolderAndConversationFolders) {
  ProjectRoots roots;
  roots.replaceCatalogueRoots({{"A", {"/w", "/v"}}, {"B", {"/x"}}});
  EXPECT_EQ(roots.matchedProjectID("host-A", "/w/../w"), "host-A");
  EXPECT_EQ(roots.conversationRoots().at("A"), "/w");
  EXPECT_EQ(roots.matchedProjectID("B", "/w"), std::nullopt);
  EXPECT_EQ(roots.matchedProjectID("unlisted", "/w"), "host-A");
  EXPECT_EQ(roots.matchedProjectID("A", "/nowhere"), std::nullopt);
  EXPECT_EQ(roots.matchedProjectID("A", "w"), std::nullopt);
  EXPECT_EQ(roots.matchedProjectID("B", std::nullopt), "host-B");
  EXPECT_EQ(roots.matchedProjectID("unlisted", std::nullopt), std::nullopt);
  // The conversation folder answers the instruction question for an ambiguous project.
  EXPECT_EQ(roots.instructionDirectory("A", std::nullopt), "/w");

  // A listing in which A no longer owns /w forgets its conversation folder.
  ProjectRoots later;
  later.replaceCatalogueRoots({{"A", {"/w", "/v"}}});
  ASSERT_EQ(later.matchedProjectID("A", "/v"), "host-A");
  later.replaceCatalogueRoots({{"A", {"/w", "/u"}}});
  EXPECT_TRUE(later.conversationRoots().empty());
}

TEST(ProjectRoots, ChatGPTProjectMatchedByFolderName) {
  ProjectRoots roots;
  roots.replaceCatalogueRoots({{"P", {"/h/.chatgpt-projects/g-p-7"}}, {"Q", {"/other/g-p-7"}}});
  EXPECT_EQ(roots.matchedProjectID("g-p-7", std::nullopt), "host-P");
  EXPECT_EQ(roots.conversationRoots().size(), 0u);  // P already has its instruction folder
  roots.replaceCatalogueRoots(
      {{"P", {"/h/.chatgpt-projects/g-p-7"}}, {"R", {"/i/.chatgpt-projects/g-p-7"}}});
  EXPECT_EQ(roots.matchedProjectID("g-p-7", std::nullopt), std::nullopt);
}

TEST(ProjectRoots, ProjectOwnersAndClearing) {
  ProjectRoots roots;
  roots.replaceCatalogueRoots({{"A", {"/w"}}, {"B", {"/w", "/x"}}});
  EXPECT_EQ(roots.projectOwners("/w"), (std::set<std::string>{"A", "B"}));
  EXPECT_TRUE(roots.projectOwners("/w/").empty());
  roots.clearInstructionDirectories();
  EXPECT_TRUE(roots.catalogueRoots().empty());
  EXPECT_TRUE(roots.instructionDirectories().empty());
  EXPECT_TRUE(roots.instructionOwners().empty());
}

}  // namespace
}  // namespace velmira

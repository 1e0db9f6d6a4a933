// AGENTS.md instruction grants on real folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/base64.h"
#include "testing/scoped_environment.h"
#include "testing/store/desktop_files_fixture.h"
#include "testing/task_outcome.h"

namespace velmira::testing {
namespace {

namespace fs = std::filesystem;

// Fixture that adds two helpers to DesktopFilesTest: one turns a failed match into the error's
// name and message, and one counts the recorded grants.
class InstructionsTest : public DesktopFilesTest {
 protected:
  // Returns the name and message of the DesktopError that matchInstructions throws, or an empty
  // pair when the match succeeds, so a test can compare the result directly with named(...).
  std::pair<std::string, std::string> matchError(const std::string& scope, const fs::path& folder,
                                                 bool create) {
    try {
      files.matchInstructions(scope, folder, create);
    } catch (const DesktopError& error) {
      return {error.name(), error.message()};
    }
    return {};
  }
  // Reads the store's private grant map through the test peer; every successful match leaves
  // exactly one entry per (scope, folder).
  std::size_t grants() { return DesktopFilesTestPeer::automaticInstructions(files).size(); }
};

// An unset or empty CODEX_HOME falls back to HOME/.codex, and an absolute one is used as it
// stands.
TEST_F(InstructionsTest, GlobalFolderRules) {
  ScopedEnvironment home("HOME", "/home/someone");
  {
    ScopedEnvironment codex("CODEX_HOME", nullptr);
    EXPECT_EQ(files.globalInstructionDirectory(), fs::path("/home/someone/.codex"));
  }
  {
    ScopedEnvironment codex("CODEX_HOME", "");
    EXPECT_EQ(files.globalInstructionDirectory(), fs::path("/home/someone/.codex"));
  }
  {
    ScopedEnvironment codex("CODEX_HOME", "/srv/codex");
    EXPECT_EQ(files.globalInstructionDirectory(), fs::path("/srv/codex"));
  }
  {
    ScopedEnvironment codex("CODEX_HOME", "relative/codex");
    // A relative CODEX_HOME makes the Codex home lookup throw, and globalInstructionDirectory
    // turns that into no folder.
    EXPECT_EQ(files.globalInstructionDirectory(), std::nullopt);
    // The bundle setting is checked before anything else and is returned unchanged, even when it
    // is not a path.
    bundle.info["VelmiraAgentHostDirectory"] = "anything at all";
    EXPECT_EQ(files.globalInstructionDirectory(), fs::path("anything at all"));
  }
}

// A home reached through a link (/home -> /var/home): the Codex folder is named where it is, and
// a grant made in it is kept while that folder stays the global root.
TEST_F(InstructionsTest, TheCodexFolderOfAHomeReachedThroughALink) {
  // Canonical root, so that expected paths do not depend on links above the temporary folder.
  const fs::path real = fs::canonical(temp.path());
  fs::create_directories(real / "var" / "home" / "u" / ".codex");
  // /home now leads to var/home through a link, so HOME names the Codex folder only by way of that
  // link.
  fs::create_directory_symlink(real / "var" / "home", real / "home");
  ScopedEnvironment home("HOME", (real / "home" / "u").c_str());
  ScopedEnvironment codex("CODEX_HOME", nullptr);
  const auto folder = files.globalInstructionDirectory();
  // The global folder comes back with the link resolved.
  ASSERT_EQ(folder, real / "var" / "home" / "u" / ".codex");
  const auto match = files.matchInstructions("global", *folder, true);
  EXPECT_EQ(match["location"], (*folder / "AGENTS.md").string());
  // Both the recorded folder and the retained scope's folder are canonical, so they compare equal
  // and the grant is kept.
  files.retainInstructionMatches({{"global", *folder}});
  EXPECT_EQ(grants(), 1u);
}

TEST_F(InstructionsTest, MatchingCreatesOnceAndAnswersTheSameGrant) {
  fs::create_directory(temp / "project");
  // With create set, the file is made empty with mode 0600, as the checks below confirm.
  const auto first = files.matchInstructions("p1", temp / "project", true);
  EXPECT_EQ(first["location"], (temp / "project" / "AGENTS.md").string());
  const auto handle = first["handle"];
  // The handle names the grant, an empty path and the file name, with kind "file".
  EXPECT_EQ(handle, descriptor(handle["grant"], {}, "file", "AGENTS.md"));
  struct stat status {};
  ASSERT_EQ(::lstat((temp / "project" / "AGENTS.md").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_size, 0);

  writeFile(temp / "project" / "AGENTS.md", "kept");
  // The second exclusive create fails with EEXIST, which matchInstructions tolerates, so the
  // content stays and the existing grant for ("p1", folder) is found and reused.
  const auto second = files.matchInstructions("p1", temp / "project", true);
  EXPECT_EQ(second["handle"], handle);
  EXPECT_EQ(readFile(temp / "project" / "AGENTS.md"), "kept");
  EXPECT_EQ(grants(), 1u);

  // The grant reads and writes without a bookmark or a write permission.
  EXPECT_EQ(perform("read-file", {handle, 0, nullptr})["bytes"], base64Encode("kept"));
  // The folder is the location and AGENTS.md is the only path component.
  const auto item = files.resolve(handle, true);
  EXPECT_EQ(item.location, temp / "project");
  EXPECT_EQ(item.path, std::vector<std::string>{"AGENTS.md"});
  // The grant covers the file alone: a handle below it, or the same grant used as a directory, is
  // refused with ChooseFirst.
  EXPECT_EQ(failure("read-file", {below(handle, {"AGENTS.md"}, "file"), 0, nullptr}),
            named(ErrorName::NotAllowedError, FileMessage::ChooseFirst));
  EXPECT_EQ(failure("entries", {below(handle, {}, "directory")}),
            named(ErrorName::NotAllowedError, FileMessage::ChooseFirst));

  // Another scope on the same folder is another grant.
  EXPECT_NE(files.matchInstructions("p2", temp / "project", false)["handle"]["grant"],
            handle["grant"]);
}

// Each case below fails before the grant map is written.
TEST_F(InstructionsTest, FailedMatchesRecordNothing) {
  fs::create_directory(temp / "project");
  // Without create, a missing AGENTS.md fails at the read-only open.
  EXPECT_EQ(matchError("p", temp / "project", false),
            named(ErrorName::NotFoundError, FileMessage::Missing));
  // An absent folder fails during canonicalisation, so nothing is created even with create set.
  EXPECT_EQ(matchError("p", temp / "absent", true),
            named(ErrorName::NotFoundError, FileMessage::Missing));

  writeFile(temp / "target.md", "elsewhere");
  // AGENTS.md is a link: the O_NOFOLLOW open refuses it, and with create the exclusive create hits
  // EEXIST first; either way the link and its target stay as they were.
  fs::create_symlink(temp / "target.md", temp / "project" / "AGENTS.md");
  const auto unexpected = named(ErrorName::TypeMismatchError, FileMessage::UnexpectedType);
  EXPECT_EQ(matchError("p", temp / "project", false), unexpected);
  EXPECT_EQ(matchError("p", temp / "project", true), unexpected);
  EXPECT_TRUE(fs::is_symlink(temp / "project" / "AGENTS.md"));
  EXPECT_EQ(readFile(temp / "target.md"), "elsewhere");

  fs::remove(temp / "project" / "AGENTS.md");
  // A folder named AGENTS.md opens read-only but is not a regular file, so regularInfo rejects it.
  fs::create_directory(temp / "project" / "AGENTS.md");
  EXPECT_EQ(matchError("p", temp / "project", true),
            named(ErrorName::TypeMismatchError, FileMessage::RegularFileRequired));
  EXPECT_EQ(grants(), 0u);
}

// Retention keeps a grant only when the same scope still canonicalises to the grant's folder.
TEST_F(InstructionsTest, AGrantLastsOnlyWhileItsScopeMapsToTheSameFolder) {
  fs::create_directories(temp / "a");
  fs::create_directories(temp / "b");
  fs::create_directory_symlink(temp / "a", temp / "link-a");
  // The match canonicalises the link, so the grant records folder a.
  const auto viaLink = files.matchInstructions("p", temp / "link-a", true)["handle"];
  EXPECT_EQ(files.resolve(viaLink, false).location, temp / "a") << "the link's target is recorded";
  const auto inB = files.matchInstructions("p", temp / "b", true)["handle"];
  // Same scope, different folder: the lookup needs both to match, so a second grant is made.
  EXPECT_NE(inB["grant"], viaLink["grant"]);

  // A save opened through the grant of A, as the save code records it.
  const auto folder = files.openItem(temp / "a", {}, "directory");
  writeFile(temp / "a" / ".velmira-write-T", "partial");
  Writer writer;
  writer.directory = makeSharedFd(UniqueFd(::dup(folder.get())));
  writer.temporary = ".velmira-write-T";
  writer.target = "AGENTS.md";
  writer.grant = viaLink["grant"];
  // The writer is keyed by token "T" and tied to the grant made through the link.
  DesktopFilesTestPeer::writers(files)["T"] = writer;

  // link-a canonicalises to a, so the grant made through the link and its writer stay; the grant
  // for b is withdrawn.
  files.retainInstructionMatches({{"p", temp / "link-a"}});
  EXPECT_NO_THROW(files.resolve(viaLink, true)) << "both sides are canonical";
  EXPECT_EQ(failure("read-file", {inB, 0, nullptr}),
            named(ErrorName::NotAllowedError, FileMessage::ChooseFirst));
  EXPECT_EQ(DesktopFilesTestPeer::writers(files).size(), 1u);

  // The link grant's scope "p" now maps to b; "other" mapping to a does not save it, since the
  // scope must match too, so the grant and its writer are withdrawn.
  files.retainInstructionMatches({{"p", temp / "b"}, {"other", temp / "a"}});
  // The withdrawn writer's discard runs on the background queue, and that is what removes the
  // temporary file.
  queue.runBackground();  // the temporary goes on its save's lane
  EXPECT_EQ(failure("read-file", {viaLink, 0, nullptr}),
            named(ErrorName::NotAllowedError, FileMessage::ChooseFirst));
  EXPECT_TRUE(DesktopFilesTestPeer::writers(files).empty());
  EXPECT_FALSE(fs::exists(temp / "a" / ".velmira-write-T"));
  EXPECT_TRUE(fs::exists(temp / "a" / "AGENTS.md"));

  files.matchInstructions("p", temp / "b", false);
  // An empty scope map withdraws every grant.
  files.retainInstructionMatches({});
  EXPECT_EQ(grants(), 0u);
}

// After the real folder moves away, the grant no longer resolves, even though a link now stands at
// the same path.
TEST_F(InstructionsTest, AFolderReplacedByALinkNoLongerResolves) {
  fs::create_directories(temp / "project");
  fs::create_directories(temp / "lookalike");
  writeFile(temp / "lookalike" / "AGENTS.md", "not ours");
  const auto handle = files.matchInstructions("p", temp / "project", true)["handle"];
  fs::rename(temp / "project", temp / "project.old");
  fs::create_directory_symlink(temp / "lookalike", temp / "project");
  EXPECT_EQ(failure("read-file", {handle, 0, nullptr}), named(ErrorName::NotAllowedError));
}

// A grant records the folder's device and inode as well as its path.
TEST_F(InstructionsTest, AGrantStandsForTheFolderItWasMatchedIn) {
  fs::create_directories(temp / "project");
  writeFile(temp / "project" / "AGENTS.md", "ours");
  const auto handle = files.matchInstructions("p", temp / "project", false)["handle"];

  // Another real folder at the same path: the path still resolves to itself, the folder is not
  // the one that was matched.
  fs::rename(temp / "project", temp / "project.old");
  fs::create_directories(temp / "project");
  writeFile(temp / "project" / "AGENTS.md", "not ours");
  const auto refused = named(ErrorName::NotAllowedError);
  // The new folder has a different identity, so every operation is refused.
  EXPECT_EQ(failure("read-file", {handle, 0, nullptr}), refused);
  EXPECT_EQ(failure("file-version", {handle}), refused);
  EXPECT_EQ(failure("begin-write", {handle}), refused);
  EXPECT_FALSE(files.hasOpenWrites());
  // Only the new AGENTS.md is in the folder, so the refused begin-write left no temporary beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp / "project"), fs::directory_iterator()), 1);

  // Matched again, the grant stands for the folder now there.
  EXPECT_EQ(files.matchInstructions("p", temp / "project", false)["handle"], handle);
  EXPECT_EQ(perform("read-file", {handle, 0, nullptr})["bytes"], base64Encode("not ours"));
}

// The race of a folder swapped between resolution and opening, made to happen every time: each
// operation is resolved, then the disk changes, then the operation opens what it needs.
TEST_F(InstructionsTest, AFolderSwappedAfterResolutionIsNeverUsed) {
  // Three folders, each holding an AGENTS.md: the granted one, a real decoy beside it, and a
  // lookalike reached through home-link.
  const auto home = temp / "home";
  for (const auto& [folder, text] :
       {std::pair{home / "project", "ours"}, std::pair{home / "decoy", "decoy"},
        std::pair{temp / "other" / "project", "other"}}) {
    fs::create_directories(folder);
    writeFile(folder / "AGENTS.md", text);
  }
  fs::create_directory_symlink(temp / "other", temp / "home-link");
  const auto handle = files.matchInstructions("p", home / "project", false)["handle"];

  // Swaps two paths in one atomic rename, so each swap can be undone exactly.
  const auto exchange = [](const fs::path& a, const fs::path& b) {
    ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0);
  };
  // First swap: the granted path then leads to another real folder, which is caught by its
  // identity. Second swap: home becomes a link, which fails the open that follows no links.
  const struct {
    const char* name;
    fs::path a, b;
    std::pair<std::string, std::string> error;
  } swaps[] = {
      {"the folder for another real one", home / "project", home / "decoy",
       named(ErrorName::NotAllowedError)},
      {"its parent for a link to a lookalike", home, temp / "home-link",
       named(ErrorName::TypeMismatchError, FileMessage::UnexpectedType)},
  };
  // Every operation that opens the granted file, including both forms of begin-write.
  const struct {
    const char* operation;
    json arguments;
  } operations[] = {
      {"read-file", json::array({handle, 0, nullptr})}, {"file-version", json::array({handle})},
      {"file-metadata", json::array({handle})},         {"begin-write", json::array({handle})},
      {"begin-write", json::array({handle, true})},
  };
  // Neither decoy file has been changed, and no temporary has appeared beside one.
  const auto untouched = [&] {
    EXPECT_EQ(readFile(home / "decoy" / "AGENTS.md"), "decoy");
    EXPECT_EQ(readFile(temp / "other" / "project" / "AGENTS.md"), "other");
    for (const auto& folder : {home / "decoy", temp / "other" / "project"})
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
          << "no temporary beside the other file";
  };
  for (const auto& swap : swaps) {
    for (const auto& o : operations) {
      SCOPED_TRACE(std::string(o.operation) + " after swapping " + swap.name);
      // Resolution happens here, before the swap; begin-write resolves for writing, as perform
      // would.
      const auto item = files.resolve(handle, std::string_view(o.operation) == "begin-write");
      exchange(swap.a, swap.b);
      std::pair<std::string, std::string> error;
      try {
        DesktopFilesTestPeer::performResolved(files, o.operation, o.arguments, item);
      } catch (const DesktopError& e) {
        error = {e.name(), e.message()};
      }
      // The swap is undone before the checks, so the paths checked and the next iteration see the
      // original layout.
      exchange(swap.a, swap.b);
      EXPECT_EQ(error, swap.error);
      EXPECT_FALSE(files.hasOpenWrites());
      untouched();
    }

    // A save opened before the swap commits into the folder it was opened in.
    const std::string token = perform("begin-write", {handle});
    exchange(swap.a, swap.b);
    perform("write-text-chunk", {token, "saved"});
    // The commit finishes on the background queue, so the queue is run until the task reports
    // done.
    const auto commit = startTask(files.finishWrite(json::array({token, true})));
    while (!commit->done) queue.runBackground();
    exchange(swap.a, swap.b);
    EXPECT_EQ(commit->describe(), "ok");
    EXPECT_EQ(readFile(home / "project" / "AGENTS.md"), "saved");
    untouched();
    // The original text is put back so that the next swap starts from the same content.
    writeFile(home / "project" / "AGENTS.md", "ours");
  }
  EXPECT_EQ(perform("read-file", {handle, 0, nullptr})["bytes"], base64Encode("ours"));
}

}  // namespace
}  // namespace velmira::testing

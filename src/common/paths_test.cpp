/*
 * Tests the path helpers against a temporary folder that holds a real folder, an absolute link and
 * a relative link to it, and a dangling link. The tests check that canonicalisePath and
 * directoryURL resolve the existing part of a path and keep its missing tail. They check that the
 * folder makers create only what is missing, with mode 0700, and leave existing folders untouched.
 * They check that ensurePrivateFolder refuses every check that fails without repairing anything.
 * Tests that need another user run only where the process may switch users.
 */
#include "common/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/as_user.h"
#include "testing/prerequisites.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

namespace fs = std::filesystem;

// lstat reads the item itself, not a link's target, and the mask 07777 keeps the setuid, setgid
// and sticky bits, so a mode of 01700 is not mistaken for 0700.
unsigned modeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    // A relative link's target is taken from the link's own folder, so "relative-link" in the
    // temporary folder leads to real/sub; "dangling" names a "nowhere" that is never created.
    fs::create_directories(dir.path() / "real" / "sub");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    fs::create_directory_symlink("real/sub", dir.path() / "relative-link");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  }
  testing::TempDir dir;
};

TEST_F(Paths, CanonicaliseResolvesTheExistingPrefixAndKeepsTheMissingTail) {
  const fs::path d = dir.path();
  // Worked cases: in link/missing/../other the link resolves to real, and the ".." cancels only
  // the missing "missing", giving real/other. In missing/../.., the first ".." cancels "missing"
  // and the second climbs above the temporary folder; its own name then leads back in, and "link"
  // resolves to real.
  const std::pair<fs::path, fs::path> cases[] = {
      {d / "real" / "sub", d / "real" / "sub"},
      {d / "link" / "sub", d / "real" / "sub"},
      {d / "relative-link", d / "real" / "sub"},
      {d / "link" / "missing" / "deeper", d / "real" / "missing" / "deeper"},
      {d / "link" / "." / "sub" / "", d / "real" / "sub"},
      {d / "real" / "sub" / ".." / "sub", d / "real" / "sub"},
      {d / "relative-link" / "..", d / "real"},                       // ".." leaves the target
      {d / "link" / "missing" / ".." / "other", d / "real" / "other"},
      {d / "missing" / ".." / ".." / fs::path(d.filename()) / "link", d / "real"},
      {d / "dangling" / "x", d / "dangling" / "x"},                   // a dangling link stays
      {d / "real" / "file-name-only", d / "real" / "file-name-only"},
      {"/", "/"},
      {"/..", "/"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(canonicalisePath(input), expected) << input;
}

TEST_F(Paths, CanonicaliseTakesRelativePathsFromTheWorkingFolder) {
  const fs::path before = fs::current_path();
  // The working folder is entered through the link. So "sub" is found in real, ".." returns to
  // real, and the missing tail is appended there: real/missing.
  fs::current_path(dir.path() / "link");
  const fs::path result = canonicalisePath("sub/../missing");
  // The old working folder is restored before the check, so a failed expectation does not leave
  // later tests running inside the temporary folder.
  fs::current_path(before);
  EXPECT_EQ(result, dir.path() / "real" / "missing");
}

TEST_F(Paths, PrivateFolderIsCreatedWith0700AndAccepted) {
  const fs::path folder = dir.path() / "private";
  EXPECT_EQ(ensurePrivateFolder(folder), folder);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(ensurePrivateFolder(folder), folder);  // an existing good folder passes again

  // Without createParents a missing parent is the system's error, passed on.
  try {
    // The defaults create the folder but not its parents, so the mkdir of "b" fails with ENOENT
    // because "a" is missing.
    ensurePrivateFolder(dir.path() / "a" / "b");
    FAIL() << "created a missing parent";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  const fs::path deep = dir.path() / "a" / "b" / "c";
  // With createParents, both "a" and "a/b" are made with mode 0700, as the next checks show for
  // "a" and for the deepest folder.
  EXPECT_EQ(ensurePrivateFolder(deep, {.createParents = true, .requireAbsolute = true}), deep);
  EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
}

TEST_F(Paths, FolderMakerMakesWhatIsMissingAndTouchesNothingElse) {
  const fs::path d = dir.path();
  fs::create_directory(d / "open");
  ::chmod((d / "open").c_str(), 0755);
  testing::writeFile(d / "file", "x");

  // The answer is true because the maker created "y" itself. The second call answers false because
  // the folder already exists.
  EXPECT_TRUE(makePrivateFolder(d / "open" / "x" / "y"));
  EXPECT_EQ(modeOf(d / "open"), 0755u);  // an existing parent stays as it is
  EXPECT_EQ(modeOf(d / "open" / "x"), 0700u);
  EXPECT_EQ(modeOf(d / "open" / "x" / "y"), 0700u);
  EXPECT_FALSE(makePrivateFolder(d / "open" / "x" / "y"));
  ::chmod((d / "real" / "sub").c_str(), 0750);
  // The folder reached through the link already exists, so it is reported as not made. Its 0750
  // mode stays, which shows that nothing is chmod-ed.
  EXPECT_FALSE(makePrivateFolder(d / "link" / "sub"));  // a folder through a link is a folder
  EXPECT_EQ(modeOf(d / "real" / "sub"), 0750u);

  struct Case {
    fs::path path;
    MissingParents parents;
    int error;
  };
  // Each path fails for a different reason: a file at the path, a file above it, a link whose
  // target is missing (stat's ENOENT), and a missing parent that the maker may not make.
  const Case failures[] = {
      {d / "file", MissingParents::make, ENOTDIR},          // no folder in the way
      {d / "file" / "x", MissingParents::make, ENOTDIR},    // nor above it
      {d / "dangling" / "x", MissingParents::make, ENOENT}, // a link to nothing
      {d / "a" / "b", MissingParents::refuse, ENOENT},      // a parent it may not make
  };
  for (const auto& c : failures) {
    try {
      makePrivateFolder(c.path, c.parents);
      ADD_FAILURE() << c.path;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.error) << c.path;
    }
  }
  // The failed calls leave nothing behind: "a" was not made under refuse, and the dangling link's
  // target was not created.
  EXPECT_FALSE(fs::exists(d / "a"));
  EXPECT_FALSE(fs::exists(d / "nowhere"));

  // A folder that must be new: an existing one is refused, not taken over.
  try {
    makeNewPrivateFolder(d / "open" / "x");
    ADD_FAILURE() << "took over an existing folder";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EEXIST);
  }
  makeNewPrivateFolder(d / "new");
  EXPECT_EQ(modeOf(d / "new"), 0700u);
}

TEST_F(Paths, PrivateFolderRefusesAndNeverRepairs) {
  const fs::path d = dir.path();
  fs::create_directory(d / "open");
  ::chmod((d / "open").c_str(), 0755);
  fs::create_directory(d / "sticky");
  ::chmod((d / "sticky").c_str(), 01700);
  fs::create_directory(d / "private");
  ::chmod((d / "private").c_str(), 0700);
  fs::create_directory_symlink(d / "private", d / "private-link");
  testing::writeFile(d / "file", "x");
  ::chmod((d / "file").c_str(), 0700);

  struct Case {
    fs::path path;
    PrivateFolderOptions options;
  };
  // Every entry fails exactly one check. The file is given mode 0700 so that only its type fails.
  // The sticky folder fails because the sticky bit counts in the exact mode. "private/." fails
  // because resolving drops the "." and so changes the path. The relative path has create off, so
  // nothing is made in the working folder.
  const Case refused[] = {
      {d / "open", {}},                         // mode 0755
      {d / "sticky", {}},                       // mode not exactly 0700
      {d / "private-link", {}},                 // a link, even to a good folder
      {d / "private-link", {.noFollowFinal = true}},
      {d / "link" / "sub", {}},                 // a link among the parents
      {d / "file", {}},                         // not a directory
      {d / "private" / "." , {}},               // not the same path once resolved
      {fs::path("relative"), {.create = false, .requireAbsolute = true}},
  };
  for (const auto& c : refused)
    EXPECT_THROW(ensurePrivateFolder(c.path, c.options), PrivateFolderError) << c.path;
  EXPECT_EQ(modeOf(d / "open"), 0755u);
  EXPECT_EQ(modeOf(d / "sticky"), 01700u);
  EXPECT_TRUE(fs::is_symlink(d / "private-link"));

  // The companion's check allows links among the parents but not at the end.
  ::chmod((d / "real" / "sub").c_str(), 0700);
  EXPECT_NO_THROW(ensurePrivateFolder(d / "link" / "sub", {.create = false, .noFollowFinal = true}));

  // Without create, a missing folder is the system's error.
  try {
    ensurePrivateFolder(d / "absent", {.create = false});
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  EXPECT_FALSE(fs::exists(d / "absent"));

  // A dangling link is not "nothing": it is refused, and nothing is made at its target.
  EXPECT_THROW(ensurePrivateFolder(d / "dangling"), PrivateFolderError);
  EXPECT_FALSE(fs::exists(d / "nowhere"));
}

TEST_F(Paths, PrivateFolderRefusesAnotherOwner) {
  // Skipped unless the process may switch users, which giving a folder to another user needs.
  VELMIRA_NEED(testing::canSwitchUser(), "root (to give a folder away)");
  const fs::path theirs = dir.path() / "theirs";
  fs::create_directory(theirs);
  ::chmod(theirs.c_str(), 0700);
  ASSERT_EQ(::chown(theirs.c_str(), testing::kNobody, testing::kNobody), 0);
  EXPECT_THROW(ensurePrivateFolder(theirs), PrivateFolderError);
  struct stat st;
  ASSERT_EQ(::lstat(theirs.c_str(), &st), 0);
  // The owner is still nobody, so the refusal took nothing back.
  EXPECT_EQ(st.st_uid, testing::kNobody);  // not taken back

  // Seen from the other side: nobody's own folder passes for nobody, root's does not.
  ::chmod(dir.path().c_str(), 0755);
  const fs::path mine = dir.path() / "private";
  ensurePrivateFolder(mine);
  // Each answer other than 0 names the step that went wrong: 1 if the other user's own folder was
  // refused, 2 if the folder created by the test's user passed, 3 if it failed with some error
  // other than PrivateFolderError.
  EXPECT_EQ(testing::runAsUser([&] {
              try {
                ensurePrivateFolder(theirs);
              } catch (...) {
                return 1;
              }
              try {
                ensurePrivateFolder(mine, {.create = false});
              } catch (const PrivateFolderError&) {
                return 0;
              } catch (...) {
                return 3;
              }
              return 2;
            }),
            0);
}

TEST_F(Paths, SystemErrorsArePassedOnUnchanged) {
  VELMIRA_NEED(testing::canSwitchUser(), "root (to drop to another user)");
  const fs::path locked = dir.path() / "locked";
  fs::create_directory(locked);
  ::chmod(locked.c_str(), 0700);
  ::chmod(dir.path().c_str(), 0755);
  // 0 only when both calls throw EACCES unchanged. 1 and 3 mean a call did not throw; 2 and 4 mean
  // the error was different.
  EXPECT_EQ(testing::runAsUser([&] {
              try {
                ensurePrivateFolder(locked / "x");
                return 1;
              } catch (const std::system_error& e) {
                if (e.code().value() != EACCES) return 2;
              }
              try {
                canonicalisePath(locked / "x" / "y");
                return 3;
              } catch (const std::system_error& e) {
                return e.code().value() == EACCES ? 0 : 4;
              }
            }),
            0);
}

TEST(DirectoryURL, RemovesDotsBeforeResolvingLinks) {
  testing::TempDir dir;
  // The expected strings are built from the canonical folder, so links above the temporary folder
  // do not change the answers.
  const std::string base = fs::canonical(dir.path()).string();
  fs::create_directories(dir / "real/deep");
  fs::create_directory_symlink(dir / "real/deep", dir / "link");

  // A relative path and an empty path both lack a leading "/", so both answer none.
  EXPECT_EQ(directoryURL("relative/x"), std::nullopt);
  EXPECT_EQ(directoryURL(""), std::nullopt);
  EXPECT_EQ(directoryURL("/"), "/");
  EXPECT_EQ(directoryURL(base + "/real/./deep/"), base + "/real/deep");
  // The ".." cancels "link" as written; the kernel's reading would have gone to real/.
  EXPECT_EQ(directoryURL(base + "/link/../real"), base + "/real");
  EXPECT_EQ(directoryURL(base + "/link/missing/tail"), base + "/real/deep/missing/tail");
  // The textual pass cancels the missing "nothing" first, so "link" is then resolved to real/deep.
  EXPECT_EQ(directoryURL(base + "/nothing/../link"), base + "/real/deep");
}

}  // namespace
}  // namespace velmira

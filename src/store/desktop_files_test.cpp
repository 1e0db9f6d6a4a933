// Resolution of handle records and the no-follow opening, on real folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "common/base64.h"
#include "testing/as_user.h"
#include "testing/prerequisites.h"
#include "testing/store/desktop_files_fixture.h"

namespace velmira::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Pair;

// Adds a shortcut that reduces `resolve` to the error it throws.
class ResolveTest : public DesktopFilesTest {
 protected:
  // Returns the DesktopError's name and message, or the empty pair when resolution succeeds. Other
  // exceptions pass through.
  std::pair<std::string, std::string> resolveError(const json& handle, bool writing) {
    try {
      files.resolve(handle, writing);
    } catch (const DesktopError& error) {
      return {error.name(), error.message()};
    }
    return {};
  }
};

TEST_F(ResolveTest, AnswersTheRootWithTheHandlesPathAndKind) {
  fs::create_directories(temp / "lib" / "a");
  const auto root = grant(temp / "lib");
  // A root descriptor carries the grant id, an empty path, the kind and the folder's last name.
  EXPECT_EQ(root, descriptor(root["grant"], {}, "directory", "lib"));
  EXPECT_EQ(root["grant"].get<std::string>().size(), 36u);

  // Resolution does not require the item to exist: a/b.md was never created. The answer keeps the
  // root's folder as the location and the path below it separately.
  const auto item = files.resolve(below(root, {"a", "b.md"}, "file"), true);
  EXPECT_EQ(item.location, temp / "lib");
  EXPECT_EQ(item.path, (std::vector<std::string>{"a", "b.md"}));
  EXPECT_EQ(item.kind, "file");
}

TEST_F(ResolveTest, RefusalsAndTheirMessages) {
  fs::create_directory(temp / "lib");
  const auto root = grant(temp / "lib");
  const auto readOnly = grant(temp / "lib", false);
  const auto chooseFirst = named(ErrorName::NotAllowedError, FileMessage::ChooseFirst);
  const auto malformed = named(ErrorName::NotAllowedError);

  // A non-object handle and a `..` component are both refused as malformed, with no message.
  EXPECT_EQ(resolveError(42, false), malformed);
  EXPECT_EQ(resolveError(below(root, {".."}, "directory"), false), malformed);
  EXPECT_EQ(resolveError(descriptor("unknown", {}, "directory", "x"), false), chooseFirst);
  // A root handle asking for kind "file" does not fit the directory grant, so it is treated as an
  // unknown grant.
  EXPECT_EQ(resolveError(below(root, {}, "file"), false), chooseFirst) << "kind must fit";
  // Writing through a read-only grant is refused like an unknown grant, while reading through it
  // succeeds.
  EXPECT_EQ(resolveError(below(readOnly, {"a"}, "file"), true), chooseFirst);
  EXPECT_EQ(resolveError(below(readOnly, {"a"}, "file"), false), named("", ""));

  // A damaged record refuses; it is never repaired or removed.
  auto grants = *defaults.get("VelmiraFileGrants");
  // A bookmark that is not valid base64 makes the grant unusable. The defaults must stay
  // byte-for-byte as written.
  grants[root["grant"].get<std::string>()]["bookmark"] = "***";
  defaults.set("VelmiraFileGrants", grants);
  EXPECT_EQ(resolveError(root, false), chooseFirst);
  EXPECT_EQ(defaults.get("VelmiraFileGrants"), grants);
}

TEST_F(ResolveTest, AReplacedRootIsStaleAndAMissingOneFailsToResolve) {
  fs::create_directory(temp / "lib");
  const auto root = grant(temp / "lib");
  // With the folder moved away, the bookmark resolves to nothing usable and the result is a
  // message-less OperationError.
  fs::rename(temp / "lib", temp / "old");
  EXPECT_EQ(resolveError(root, false), named(ErrorName::OperationError));
  // A new folder at the same path is not accepted as the granted one; the user is asked to pick
  // again.
  fs::create_directory(temp / "lib");
  EXPECT_EQ(resolveError(root, false), named(ErrorName::NotAllowedError, FileMessage::SelectAgain));
}

TEST_F(ResolveTest, FileGrantsNeedAUsableFileName) {
  fs::create_directory(temp / "project");
  writeFile(temp / "project" / "AGENTS.md", "rules");
  auto picked = pickWith(json::array({"file", true, nullptr}), temp / "project" / "AGENTS.md");
  ASSERT_EQ(picked.index(), 1u);
  const auto file = std::get<1>(picked);
  // A file grant resolves to the file itself, and no path may go below it.
  EXPECT_EQ(files.resolve(file, true).location, temp / "project" / "AGENTS.md");
  EXPECT_EQ(resolveError(below(file, {"x"}, "file"), false),
            named(ErrorName::NotAllowedError, FileMessage::ChooseFirst));

  auto grants = *defaults.get("VelmiraFileGrants");
  // A stored file name that climbs out of the folder is refused as malformed.
  grants[file["grant"].get<std::string>()]["fileName"] = "../escape";
  defaults.set("VelmiraFileGrants", grants);
  EXPECT_EQ(resolveError(file, false), named(ErrorName::NotAllowedError));
}

// Resolves like the real bookmarks, then swaps the granted folder with a decoy (once armed):
// the race of a folder replaced between resolution and opening, made to happen every time.
class SwappingBookmarks final : public Bookmarks {
 public:
  // Wraps the real Linux bookmarks. `create` is passed straight through, so records written by the
  // fixture's store resolve here too.
  SwappingBookmarks(fs::path granted, fs::path decoy)
      : granted_(std::move(granted)), decoy_(std::move(decoy)) {}
  std::optional<std::string> create(const std::filesystem::path& path) override {
    return inner_.create(path);
  }
  // The resolution is computed before the swap, so the caller gets the granted folder's data while
  // the path now holds the decoy. Disarming first limits each arming to one swap.
  std::optional<ResolvedBookmark> resolve(const std::string& bookmark) override {
    auto resolved = inner_.resolve(bookmark);
    if (armed) {
      armed = false;
      exchange();
    }
    return resolved;
  }
  // `renameat2` with RENAME_EXCHANGE swaps the two paths atomically on Linux. Calling it a second
  // time swaps them back.
  void exchange() {
    EXPECT_EQ(::renameat2(AT_FDCWD, granted_.c_str(), AT_FDCWD, decoy_.c_str(), RENAME_EXCHANGE),
              0);
  }
  bool armed = false;

 private:
  LinuxBookmarks inner_;
  fs::path granted_, decoy_;
};

// Each operation is run with the folders swapped right after resolution. It must refuse, and the
// decoy must come out unchanged.
TEST_F(ResolveTest, AGrantedFolderSwappedAfterResolutionIsNeverUsed) {
  for (const auto& folder : {temp / "lib", temp / "decoy"}) {
    fs::create_directory(folder);
    writeFile(folder / "AGENTS.md", folder.filename().string());
  }
  const auto root = grant(temp / "lib");
  auto picked = pickWith(json::array({"file", true, nullptr}), temp / "lib" / "AGENTS.md");
  ASSERT_EQ(picked.index(), 1u);
  const auto fileGrant = std::get<1>(picked);
  const auto inFolder = below(root, {"AGENTS.md"}, "file");

  // A second store on the same grant records, whose bookmarks swap the folders.
  SwappingBookmarks swapping(temp / "lib", temp / "decoy");
  // The second store shares every collaborator except the bookmarks. Because the defaults are
  // shared, it sees the grants made through `files`.
  DesktopFiles racing{{queue, defaults, swapping, workspace, mimeTypes, bundle, panel}};
  const struct {
    const char* operation;
    json arguments;
  } cases[] = {
      {"read-file", json::array({inFolder, 0, nullptr})},
      {"read-file", json::array({fileGrant, 0, nullptr})},
      {"file-version", json::array({inFolder})},
      {"entries", json::array({root})},
      {"child", json::array({root, "new.md", "file", true})},
      {"remove", json::array({root, "AGENTS.md"})},
      {"begin-write", json::array({inFolder})},
      {"begin-write", json::array({fileGrant})},
  };
  for (const auto& c : cases) {
    // The trace names the operation and the descriptor name of its first argument.
    SCOPED_TRACE(std::string(c.operation) + " " + c.arguments[0]["name"].get<std::string>());
    swapping.armed = true;
    std::pair<std::string, std::string> error;
    try {
      racing.perform(c.operation, c.arguments);
    } catch (const DesktopError& e) {
      error = {e.name(), e.message()};
    }
    EXPECT_EQ(error, named(ErrorName::NotAllowedError, FileMessage::SelectAgain));
    // Swapping back puts the decoy at its own path. It must still hold only its AGENTS.md with its
    // original contents, so no read, create, remove or write reached it.
    swapping.exchange();
    EXPECT_EQ(readFile(temp / "decoy" / "AGENTS.md"), "decoy");
    EXPECT_EQ(fs::directory_iterator(temp / "decoy")->path().filename(), "AGENTS.md");
    EXPECT_EQ(std::distance(fs::directory_iterator(temp / "decoy"), fs::directory_iterator()), 1);
  }
  // A begin-write that was refused leaves no write open.
  EXPECT_FALSE(racing.hasOpenWrites());
  // Unswapped, the same requests reach the granted folder.
  EXPECT_EQ(racing.perform("read-file", json::array({fileGrant, 0, nullptr}))["bytes"],
            base64Encode("lib"));
}

// --- opening without following links ---------------------------------------------------------

class OpenTest : public DesktopFilesTest {
 protected:
  // Builds the same four-level tree inside and outside the grant, differing only in the file's
  // contents.
  void SetUp() override {
    fs::create_directories(temp / "lib" / "a" / "b" / "c");
    writeFile(temp / "lib" / "a" / "b" / "c" / "f.txt", "inside");
    // A lookalike tree outside the grant: following any link would reach it.
    fs::create_directories(temp / "outside" / "a" / "b" / "c");
    writeFile(temp / "outside" / "a" / "b" / "c" / "f.txt", "outside");
    root = grant(temp / "lib");
  }
  json root;
  // The file's path below the root, one component per level.
  const std::vector<std::string> path{"a", "b", "c", "f.txt"};
};

// Each component in turn, from the first folder down to the file, is replaced by a link to its
// twin outside. Every operation must refuse with UnexpectedType and leave the outside tree
// untouched.
TEST_F(OpenTest, ALinkAtAnyPositionBelowTheRootIsRefused) {
  const auto unexpected = named(ErrorName::TypeMismatchError, FileMessage::UnexpectedType);
  ASSERT_EQ(perform("read-file", {below(root, path, "file"), 0, nullptr})["bytes"],
            base64Encode("inside"));
  for (std::size_t position = 0; position < path.size(); ++position) {
    SCOPED_TRACE(position);
    fs::path inside = temp / "lib", outside = temp / "outside";
    for (std::size_t i = 0; i <= position; ++i) {
      inside /= path[i];
      outside /= path[i];
    }
    // The real item is kept aside under a `.real` name so it can be restored at the end of the
    // round.
    fs::rename(inside, inside.string() + ".real");
    fs::create_symlink(outside, inside);

    EXPECT_EQ(failure("read-file", {below(root, path, "file"), 0, nullptr}), unexpected);
    EXPECT_EQ(failure("file-version", {below(root, path, "file")}), unexpected);
    const std::vector<std::string> folder(path.begin(), path.end() - 1);
    // The entries and child checks run only while the link stands for a folder. When position is 3
    // the link replaces f.txt itself.
    if (position + 1 < path.size()) {
      // Components up to and including the one replaced by the link.
      const std::vector<std::string> linked(path.begin(),
                                            path.begin() + static_cast<long>(position) + 1);
      EXPECT_EQ(failure("entries", {below(root, linked, "directory")}), unexpected);
      EXPECT_EQ(failure("child", {below(root, folder, "directory"), "new", "file", true}),
                unexpected);
      // The child request, which asks for creation, made nothing in the outside folder.
      EXPECT_FALSE(fs::exists(temp / "outside" / "a" / "b" / "c" / "new"));
    }
    // Remove refuses as well, whether the link is the file itself or a folder on its way.
    EXPECT_EQ(failure("remove", {below(root, folder, "directory"), "f.txt"}), unexpected);
    EXPECT_TRUE(fs::exists(temp / "outside" / "a" / "b" / "c" / "f.txt"));
    EXPECT_TRUE(fs::is_symlink(inside)) << "the link stays in place";

    // Restores the real item for the next position.
    fs::remove(inside);
    fs::rename(inside.string() + ".real", inside);
  }
}

// Handles obtained before the swap must not follow the link that replaces b later. `permission`
// answers "denied" instead of throwing.
TEST_F(OpenTest, AFolderSwappedForALinkBetweenOperationsIsNotFollowed) {
  const auto folder = perform("child", {below(root, {"a"}, "directory"), "b", "directory", false});
  const auto file =
      perform("child", {below(root, {"a", "b", "c"}, "directory"), "f.txt", "file", false});
  const auto first = perform("read-file", {file, 0, nullptr});

  fs::rename(temp / "lib" / "a" / "b", temp / "lib" / "a" / "b.old");
  fs::create_directory_symlink(temp / "outside" / "a" / "b", temp / "lib" / "a" / "b");

  const auto unexpected = named(ErrorName::TypeMismatchError, FileMessage::UnexpectedType);
  EXPECT_EQ(failure("read-file", {file, 0, nullptr}), unexpected);
  EXPECT_EQ(failure("entries", {folder}), unexpected);
  EXPECT_EQ(perform("permission", {file}), "denied");
  EXPECT_EQ(failure("same-entry", {file, file}), unexpected);
}

// A link in the path above the root is followed, so the alias reaches lib. The root's own last
// component, here the alias, is opened without following it and is refused.
TEST_F(OpenTest, ALinkAboveTheRootIsAllowed) {
  fs::create_directory_symlink(temp.path(), temp / "alias");
  const auto item = files.openItem(temp / "alias" / "lib", path, "file");
  EXPECT_TRUE(item);
  EXPECT_THROW(files.openItem(temp / "alias", {}, "directory"), DesktopError)
      << "the root's own last name is never followed";
}

// A FIFO is refused as not a regular file rather than opened, which could block. A directory asked
// for as a file gets the same error.
TEST_F(OpenTest, KindsAreCheckedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((temp / "lib" / "pipe").c_str(), 0600), 0);
  const auto regular = named(ErrorName::TypeMismatchError, FileMessage::RegularFileRequired);
  EXPECT_EQ(failure("read-file", {below(root, {"pipe"}, "file"), 0, nullptr}), regular);
  EXPECT_EQ(failure("file-metadata", {below(root, {"a"}, "file")}), regular);
  // Listing entries of a regular file is a type mismatch.
  EXPECT_EQ(failure("entries", {below(root, {"a", "b", "c", "f.txt"}, "directory")}),
            named(ErrorName::TypeMismatchError, FileMessage::UnexpectedType));
  EXPECT_EQ(failure("read-file", {below(root, {"missing"}, "file"), 0, nullptr}),
            named(ErrorName::NotFoundError, FileMessage::Missing));
}

// --- refusals of the system, seen by another user -------------------------------------------

TEST_F(OpenTest, PermissionRefusalsMapToCannotAccess) {
  // Skips unless the test can run a child process as another user.
  VELMIRA_NEED(canSwitchUser(), "root (to run a child as another user)");
  // The other user may walk to the grant, but the private items stay root's own.
  fs::permissions(temp.path(),
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(temp / "lib",
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // The private folder copies lib's attributes and is then narrowed to the owner only.
  fs::create_directory(temp / "lib" / "private", temp / "lib");
  fs::permissions(temp / "lib" / "private", fs::perms::owner_all);
  writeFile(temp / "lib" / "secret.md", "secret");
  // secret.md is unreadable to others, while open.md is readable but not writable. Neither temp
  // nor lib is writable by others.
  fs::permissions(temp / "lib" / "secret.md", fs::perms::owner_read | fs::perms::owner_write);
  writeFile(temp / "lib" / "open.md", "open");
  fs::permissions(temp / "lib" / "open.md", fs::perms::owner_read | fs::perms::others_read);

  // The lambda runs as the other user. Each nonzero code names the first check that failed.
  const auto status = runAsUser([&] {
    const auto cannot = named(ErrorName::NotAllowedError, FileMessage::CannotAccess);
    if (failure("read-file", {below(root, {"secret.md"}, "file"), 0, nullptr}) != cannot) return 1;
    if (failure("entries", {below(root, {"private"}, "directory")}) != cannot) return 2;
    // Creating or removing in lib fails because lib is not writable by others.
    if (failure("child", {root, "new.md", "file", true}) != cannot) return 3;
    if (failure("remove", {root, "open.md"}) != cannot) return 4;
    if (perform("permission", {below(root, {"secret.md"}, "file")}) != "denied") return 5;
    if (perform("permission", {below(root, {"open.md"}, "file")}) != "granted") return 6;
    // Asking for write permission on open.md is denied, since others may only read it.
    if (perform("permission", {below(root, {"open.md"}, "file"), true}) != "denied") return 7;
    return 0;
  });
  EXPECT_EQ(status, 0);
  // The refused remove and child left lib as it was.
  EXPECT_TRUE(fs::exists(temp / "lib" / "open.md"));
  EXPECT_FALSE(fs::exists(temp / "lib" / "new.md"));
}

}  // namespace
}  // namespace velmira::testing

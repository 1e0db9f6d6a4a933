// Location picking through the open panel.
#include "common/base64.h"
#include "testing/store/desktop_files_fixture.h"

namespace velmira::testing {
namespace {

namespace fs = std::filesystem;

// Adds two shortcuts over the shared store fixture: a pick reduced to its error, and the stored
// grant records.
class PickTest : public DesktopFilesTest {
 protected:
  // Runs a pick through `pickWith` and returns the error's name and message. A pick that succeeds
  // returns the empty pair, so a test expecting a named error fails on it.
  std::pair<std::string, std::string> pickError(json arguments,
                                                std::optional<fs::path> chosen = std::nullopt) {
    auto outcome = pickWith(std::move(arguments), std::move(chosen));
    // Index 1 of the outcome holds the descriptor of a successful pick.
    if (outcome.index() == 1) return {};
    return errorOf(std::get<0>(outcome));
  }
  // The grant records under the defaults key, keyed by grant id. This is null JSON when nothing
  // has been stored, whose size counts as 0.
  json storedGrants() { return defaults.get("VelmiraFileGrants").value_or(json()); }
};

// Each argument list is malformed in one way: a file pick with only two entries, an unknown kind,
// a non-boolean second entry, a fourth entry, an empty array and an object. All get the same
// message-less NotAllowedError.
TEST_F(PickTest, MalformedCallsAreRefusedBeforeAnythingIsShown) {
  const auto refused = named(ErrorName::NotAllowedError);
  for (const json& arguments :
       {json::array({"file", true}), json::array({"link", true, nullptr}),
        json::array({"directory", "yes", nullptr}), json::array({"directory", true, nullptr, 1}),
        json::array(), json::object()})
    EXPECT_EQ(pickError(arguments), refused) << arguments.dump();
  // No panel was shown for any of them, so the checks run before the panel is involved.
  EXPECT_TRUE(panel.shown.empty());
}

// The first pick is spawned and left waiting on the panel, so the second arrives while a panel is
// still open.
TEST_F(PickTest, OnePanelAtATime) {
  std::optional<std::variant<std::exception_ptr, json>> first;
  spawn<json>(files.pick(json::array({"directory", false, nullptr}), window),
              [&](std::variant<std::exception_ptr, json> outcome) { first = std::move(outcome); });
  // The peer reads the store's private state to see whether a picker is open.
  EXPECT_TRUE(DesktopFilesTestPeer::pickerOpen(files));
  EXPECT_EQ(pickError(json::array({"directory", false, nullptr})),
            named(ErrorName::NotAllowedError));
  EXPECT_EQ(panel.shown.size(), 1u);
  // The single panel shown was attached to the window passed to the first pick.
  EXPECT_EQ(panel.windows, std::vector<Window*>{&window});

  // Closing the panel without a choice ends the first pick as a cancellation and clears the
  // open-picker state.
  panel.finish(std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(errorOf(std::get<0>(*first)),
            named(ErrorName::AbortError, FileMessage::SelectionCancelled));
  EXPECT_FALSE(DesktopFilesTestPeer::pickerOpen(files));
  // A cancelled pick stores no grant record at all.
  EXPECT_FALSE(defaults.get("VelmiraFileGrants"));
}

// A writable folder pick lets the panel choose only directories and create new ones, and leaves
// aliases unresolved.
TEST_F(PickTest, GrantsAFolderWithABookmarkRecord) {
  fs::create_directory(temp / "lib");
  const auto root = grant(temp / "lib", true);
  const auto& options = panel.shown.back();
  EXPECT_TRUE(options.canChooseDirectories);
  EXPECT_FALSE(options.canChooseFiles);
  EXPECT_TRUE(options.canCreateDirectories);
  EXPECT_FALSE(options.resolvesAliases);

  // The record stores the kind, the writable flag, the folder's last name and a base64 bookmark.
  // Resolving the bookmark must lead back to the picked folder.
  const auto record = storedGrants()[root["grant"].get<std::string>()];
  EXPECT_EQ(record["kind"], "directory");
  EXPECT_EQ(record["writable"], true);
  EXPECT_EQ(record["fileName"], "lib");
  const auto bookmark = bookmarks.resolve(*base64Decode(record["bookmark"].get<std::string>()));
  ASSERT_TRUE(bookmark);
  EXPECT_EQ(bookmark->path, temp / "lib");

  // A second pick of the same folder is another grant; the first stays.
  const auto again = grant(temp / "lib", false);
  EXPECT_NE(again["grant"], root["grant"]);
  EXPECT_EQ(storedGrants().size(), 2u);
  // A read-only pick does not offer folder creation.
  EXPECT_FALSE(panel.shown.back().canCreateDirectories);
}

// A grant that cannot be stored (a full disk, a read-only home) fails the pick: a handle whose
// record is lost would stop working at the next start without a word.
TEST_F(PickTest, AGrantThatCannotBeStoredFailsThePick) {
  fs::create_directory(temp / "lib");
  const auto kept = grant(temp / "lib");
  // Each errno is injected into the defaults store. The pick must fail with the shell's default
  // OperationError and must not leave the picker marked open.
  for (int failure : {ENOSPC, EROFS, EACCES}) {
    defaults.failure = failure;
    EXPECT_EQ(pickError(json::array({"directory", true, nullptr}), temp / "lib"),
              named(ErrorName::OperationError, ShellMessage::Default));
    EXPECT_FALSE(DesktopFilesTestPeer::pickerOpen(files));
  }
  defaults.failure.reset();
  // The failed picks stored nothing, and the grant made before the failures survives.
  EXPECT_EQ(storedGrants().size(), 1u);
  EXPECT_TRUE(storedGrants().contains(kept["grant"].get<std::string>()));
}

// A start handle only sets the panel's starting folder. Only a handle for a grant's root does so,
// while a handle below a root or for an unknown grant leaves the panel unplaced.
TEST_F(PickTest, TheStartHandleOnlyPlacesThePanel) {
  fs::create_directories(temp / "lib" / "sub");
  const auto root = grant(temp / "lib");
  grant(temp / "lib" / "sub");
  // `grant` passes no start handle, so the panel had no starting folder.
  EXPECT_FALSE(panel.shown.back().directory);

  pickWith(json::array({"directory", true, root}), temp / "lib");
  EXPECT_EQ(panel.shown.back().directory, temp / "lib");
  pickWith(json::array({"directory", true, below(root, {"sub"}, "directory")}), temp / "lib");
  EXPECT_FALSE(panel.shown.back().directory) << "only a root places the panel";
  pickWith(json::array({"directory", true, descriptor("gone", {}, "directory", "x")}),
           temp / "lib");
  EXPECT_FALSE(panel.shown.back().directory);
}

// A file pick accepts only a file named exactly AGENTS.md, so `agents.md` is refused. The panel is
// limited to the content type found for the `md` extension.
TEST_F(PickTest, AFileMustBeAProjectsAgentsFile) {
  fs::create_directories(temp / "project");
  fs::create_directories(temp / "elsewhere");
  writeFile(temp / "project" / "AGENTS.md", "rules");
  writeFile(temp / "project" / "agents.md", "rules");
  writeFile(temp / "elsewhere" / "AGENTS.md", "other rules");
  fs::create_symlink(temp / "elsewhere" / "AGENTS.md", temp / "project" / "linked.md");
  // Maps the extension to the type that the panel's allowed types are built from.
  mimeTypes.types["md"] = "text/markdown";

  const auto wrongFile = named(ErrorName::TypeMismatchError, FileMessage::SelectAgentsFile);
  EXPECT_EQ(pickError(json::array({"file", true, nullptr}), temp / "project" / "agents.md"),
            wrongFile);
  EXPECT_EQ(panel.shown.back().allowedContentTypes, std::vector<std::string>{"text/markdown"});
  EXPECT_FALSE(panel.shown.back().canChooseDirectories);
  // A refused file pick stores no grant.
  EXPECT_FALSE(defaults.get("VelmiraFileGrants"));

  // The link's target is what was chosen: its folder is granted.
  auto picked = pickWith(json::array({"file", false, nullptr}), temp / "project" / "linked.md");
  ASSERT_EQ(picked.index(), 1u);
  const auto file = std::get<1>(picked);
  // A file grant's descriptor has an empty path and takes the link target's name, not the link's.
  EXPECT_EQ(file, descriptor(file["grant"], {}, "file", "AGENTS.md"));
  EXPECT_EQ(files.resolve(file, false).location, temp / "elsewhere" / "AGENTS.md");
  // Reading through the grant returns the target's contents.
  EXPECT_EQ(perform("read-file", {file, 0, nullptr})["bytes"], base64Encode("other rules"));

  // A folder chosen for a file pick gets the same wrong-file error, while a file chosen for a
  // folder pick is a type mismatch.
  EXPECT_EQ(pickError(json::array({"file", true, nullptr}), temp / "project"),
            named(ErrorName::TypeMismatchError, FileMessage::SelectAgentsFile));
  EXPECT_EQ(pickError(json::array({"directory", true, nullptr}), temp / "project" / "AGENTS.md"),
            named(ErrorName::TypeMismatchError, FileMessage::UnexpectedType));
  EXPECT_EQ(pickError(json::array({"directory", true, nullptr}), temp / "missing"),
            named(ErrorName::NotFoundError, FileMessage::Missing));

  // With no type known for `md`, the panel falls back to text/plain.
  mimeTypes.types.clear();
  // The outcome is ignored; only the panel's options are checked.
  pickError(json::array({"file", true, nullptr}));
  EXPECT_EQ(panel.shown.back().allowedContentTypes, std::vector<std::string>{"text/plain"});
  // Of every pick in this test, only the linked one stored a grant.
  EXPECT_EQ(storedGrants().size(), 1u);
}

}  // namespace
}  // namespace velmira::testing

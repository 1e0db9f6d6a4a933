// The save protocol on real folders: what the target holds after each way a save ends, the
// checks of every request, and the state while a commit is flushing.
#include "store/atomic_save.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "common/base64.h"
#include "common/manual_queue.h"
#include "common/task.h"
#include "store/file_error.h"
#include "store/file_identity.h"
#include "testing/codex_peers.h"
#include "testing/prerequisites.h"
#include "testing/store/atomic_save_test_support.h"
#include "testing/store/desktop_files_fixture.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::pattern;
using testing::readFile;
using testing::writeFile;

// Uses lstat, so a symbolic link is described by itself rather than by what it points to. A failed
// call records a test failure but still returns the zero-filled struct, so the caller goes on with
// mode 0.
struct stat statOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

// Looks only at the folder's own entries, not below them, and keeps those whose names start with
// kTemporaryPrefix. The tests read an empty result as proof that a save, however it ended, left no
// temporary behind.
std::vector<std::string> temporariesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(kTemporaryPrefix)) names.push_back(name);
  }
  return names;
}

// Each helper wraps one request of the save protocol: "begin-write", the chunk and reuse requests,
// and "finish-write", which is the only one that needs the background queue to run before it
// answers.
class SaveTest : public testing::DesktopFilesTest {
 protected:
  // The handle of `name` in `folder`, through a new writable grant of the folder.
  json handleIn(const fs::path& folder, const std::string& name) {
    // Every call grants the folder again, so two handles of one file come through two different
    // grants; the one-open-save-per-file test relies on this.
    return testing::below(grant(folder), {name}, FileKind::File);
  }
  // The file's parent folder is granted and the file's name is the single step below it.
  json handleOf(const fs::path& file) { return handleIn(file.parent_path(), file.filename()); }

  // "begin-write" with a clone request: answers {"token", "cloned"}.
  json begin(const json& handle, bool clone) { return perform("begin-write", {handle, clone}); }
  // "begin-write" with the handle alone: answers the bare token.
  std::string beginToken(const json& handle) { return perform("begin-write", {handle}); }
  // Convenience for tests that start from a path rather than a handle; it also makes a fresh grant
  // each time.
  std::string beginToken(const fs::path& file) { return beginToken(handleOf(file)); }

  // Packs the token and one data value into the two-element argument array that "write-chunk",
  // "write-text-chunk" and "reuse-write-range" take.
  json send(const std::string& operation, const std::string& token, json data) {
    return perform(operation, {token, std::move(data)});
  }

  // "finish-write", started now; the flush waits for queue.runBackground().
  using Outcome = std::optional<std::variant<std::exception_ptr, json>>;
  // The outcome lives in a shared_ptr because the callback may run long after this returns, when
  // the background queue finally runs the flush. Until then the optional stays empty, which lets a
  // test act while the commit is still pending.
  std::shared_ptr<Outcome> startFinish(json arguments) {
    auto outcome = std::make_shared<Outcome>();
    spawn<json>(files.finishWrite(std::move(arguments)),
                [outcome](std::variant<std::exception_ptr, json> result) { *outcome = result; });
    return outcome;
  }
  // Runs background work until the callback has filled the outcome, so a commit or abort completes
  // within this call.
  json finish(json arguments) {
    auto outcome = startFinish(std::move(arguments));
    while (!*outcome) queue.runBackground();
    // Index 0 holds the exception the finish ended with, which is rethrown so that callers see it
    // as an ordinary throw.
    if ((*outcome)->index() == 0) std::rethrow_exception(std::get<0>(**outcome));
    return std::get<1>(**outcome);
  }
  // Only a literal true as the second element asks for a commit; the abort helper below sends
  // false.
  json commit(const std::string& token) { return finish(json::array({token, true})); }
  json abort(const std::string& token) { return finish(json::array({token, false})); }

  // The version is taken from lstat of the path through FileIdentity. It is the value that the
  // tests compare with the commit's "nativeVersion" and with the "version" field of reuse ranges.
  static std::string version(const fs::path& file) {
    return FileIdentity::of(statOf(file)).version();
  }

  // Shorter name for the fixture's temporary folder, where most tests place their files.
  const testing::TempDir& dir = temp;
};

// Runs `action`, which must throw exactly DesktopError(name, message).
template <typename F>
void expectError(F&& action, std::string_view name,
                 std::string_view message = ShellMessage::Default) {
  // If the action returns normally, the helper reports a failure. An exception of any type other
  // than DesktopError is not caught here and leaves the test.
  try {
    action();
    ADD_FAILURE() << "no error, expected " << name;
  } catch (const DesktopError& error) {
    EXPECT_EQ(error.name(), name);
    EXPECT_EQ(error.message(), message);
  }
}

// For outcomes of startFinish. The ASSERTs stop only this helper, so the calling test still runs
// its later checks.
void expectOutcomeError(const std::optional<std::variant<std::exception_ptr, json>>& outcome,
                        std::string_view name, std::string_view message = ShellMessage::Default) {
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(outcome->index(), 0u) << "expected " << name;
  // Rethrowing inside a lambda lets expectError check the name and message of the stored
  // exception.
  expectError([&] { std::rethrow_exception(std::get<0>(*outcome)); }, name, message);
}

// The hard link keeps the old inode. Its unchanged bytes after the commit show that the save
// renamed a new file over the name instead of writing into the target.
TEST_F(SaveTest, CommitReplacesTheTargetAndLeavesOldLinksAlone) {
  const auto file = dir / "notes.md";
  writeFile(file, "old bytes");
  ::chmod(file.c_str(), 0640);
  fs::create_hard_link(file, dir / "link");
  // false asks for no clone; the answer still reports "cloned" explicitly.
  const auto started = begin(handleOf(file), false);
  const std::string token = started["token"];
  EXPECT_EQ(started["cloned"], false);

  // The temporary sits beside the target with its permissions; the target is not touched.
  const auto temporary = dir / (std::string(kTemporaryPrefix) + token);
  // The temporary is created with the target's bits before any content is written.
  EXPECT_EQ(statOf(temporary).st_mode & 0777, 0640u);
  // A binary chunk answers null.
  EXPECT_EQ(send("write-chunk", token, base64Encode("new ")), nullptr);
  // A text chunk answers the number of bytes it wrote in UTF-8. Here G, r and e take 1 byte each
  // and ü and ß take 2 each, so 1+1+2+2+1 = 7.
  EXPECT_EQ(send("write-text-chunk", token, "Grüße"), 7);
  EXPECT_EQ(readFile(file), "old bytes");
  EXPECT_TRUE(files.hasOpenWrites());

  const json answer = commit(token);
  // Chunks land in the order they were sent: "new " followed by the text chunk.
  EXPECT_EQ(readFile(file), "new Grüße");
  EXPECT_EQ(answer, json({{"nativeVersion", version(file)}}));
  EXPECT_EQ(answer["nativeVersion"], perform("file-version", {handleOf(file)}));
  EXPECT_EQ(readFile(dir / "link"), "old bytes");
  EXPECT_EQ(statOf(file).st_mode & 0777, 0640u);
  EXPECT_TRUE(temporariesIn(dir.path()).empty());
  EXPECT_FALSE(files.hasOpenWrites());
}

// The cases cover bits the umask would narrow, such as 0664 under 022, bits it would remove
// entirely, such as 0666 under 077, and a read-only file, 0400.
TEST_F(SaveTest, ASavedFileKeepsItsModeWhateverTheUmask) {
  const auto file = dir / "shared.md";
  const struct {
    mode_t mode;
    mode_t umask;
  } cases[] = {{0664, 022}, {0666, 077}, {0755, 027}, {0400, 022}, {0600, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode << " under umask " << c.umask);
    fs::remove(file);  // the last case's may be read-only, which only root could write again
    writeFile(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    // The umask is changed only around "begin-write" because the temporary is created there; the
    // commit itself runs under the normal umask.
    const mode_t previous = ::umask(c.umask);
    const std::string token = beginToken(file);
    ::umask(previous);
    // Exact before the first byte: the temporary never holds content under other bits.
    EXPECT_EQ(statOf(dir / (std::string(kTemporaryPrefix) + token)).st_mode & 0777, c.mode);
    send("write-text-chunk", token, "new");
    commit(token);
    EXPECT_EQ(statOf(file).st_mode & 0777, c.mode);
    EXPECT_EQ(readFile(file), "new");
  }
}

TEST_F(SaveTest, AGrantOfOneFileSavesItBesideItself) {
  // The root of an AGENTS.md grant is the file itself: the temporary goes into its folder.
  const auto folder = dir / "project";
  fs::create_directory(folder);
  writeFile(folder / "AGENTS.md", "old");
  // The handle this gives has the file itself as the root of its grant, so the save has to find
  // the file's folder in order to place its temporary.
  const auto match = files.matchInstructions("scope", folder, false);
  const auto token = beginToken(match["handle"]);
  send("write-text-chunk", token, "new");
  commit(token);
  EXPECT_EQ(readFile(folder / "AGENTS.md"), "new");
  EXPECT_TRUE(temporariesIn(folder).empty());
}

// The first case expects the default message of testing::named. The other cases name a specific
// message for a missing file, a folder requested as a file, and a read-only grant.
TEST_F(SaveTest, BeginWriteNeedsAnExistingRegularFileOfAWritableGrant) {
  fs::create_directory(dir / "sub");
  writeFile(dir / "a.txt", "a");
  const auto root = grant(dir.path());
  const auto readOnly = grant(dir.path(), false);
  const struct {
    const char* what;
    json handle;
    std::pair<std::string, std::string> error;
  } cases[] = {
      {"a folder", testing::below(root, {"sub"}, FileKind::Directory),
       testing::named(ErrorName::TypeMismatchError)},
      {"a missing file", testing::below(root, {"none.txt"}, FileKind::File),
       testing::named(ErrorName::NotFoundError, FileMessage::Missing)},
      {"a folder named as a file", testing::below(root, {"sub"}, FileKind::File),
       testing::named(ErrorName::TypeMismatchError, FileMessage::RegularFileRequired)},
      {"a read-only grant", testing::below(readOnly, {"a.txt"}, FileKind::File),
       testing::named(ErrorName::NotAllowedError, FileMessage::ChooseFirst)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failure("begin-write", {c.handle}), c.error);
  }
  // Each refused begin leaves neither a temporary nor an open save behind.
  EXPECT_TRUE(temporariesIn(dir.path()).empty());
  EXPECT_FALSE(files.hasOpenWrites());
}

// Each command runs under sh -c with the target's path as $0. The cases change bytes, replace the
// name, remove it, or put a symbolic link in its place.
TEST_F(SaveTest, TargetChangedByAnotherProgramIsNeverOverwritten) {
  // Each command runs in its own process between "begin-write" and the commit.
  const struct {
    const char* what;
    const char* command;
    std::optional<std::string> after;  // the target's bytes afterwards; none: no regular file
  } cases[] = {
      {"appended", "printf ' more' >> \"$0\"", "old more"},
      {"rewritten in place, same size", "printf 'OLD' | dd of=\"$0\" conv=notrunc status=none",
       "OLD"},
      {"replaced by rename", "printf other > \"$0.new\" && mv \"$0.new\" \"$0\"", "other"},
      {"removed", "rm \"$0\"", std::nullopt},
      {"replaced by a link", "rm \"$0\" && ln -s /etc/passwd \"$0\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = dir / "doc.txt";
    fs::remove(file);
    writeFile(file, "old");
    const auto token = beginToken(file);
    send("write-text-chunk", token, "mine");
    // Coarse timestamps could hide a same-size rewrite made within one tick.
    ::usleep(20000);
    // The command has finished before the commit starts, so the change is already on disk when the
    // commit checks.
    ASSERT_TRUE(testing::runProgram({"sh", "-c", c.command, file.string()}).exited(0));
    expectError([&] { commit(token); }, ErrorName::NoModificationAllowedError,
                SaveMessage::ChangedWhileSaved);
    // Without expected bytes, symlink_status is used so that the link case inspects the link
    // itself and never follows it to /etc/passwd.
    if (c.after)
      EXPECT_EQ(readFile(file), *c.after);
    else
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_TRUE(temporariesIn(dir.path()).empty());
    EXPECT_FALSE(files.hasOpenWrites());
  }
}

// The target itself stays as it was. Only the entry at the temporary's name is swapped, using the
// temporary as $0 and a file outside the save as $1.
TEST_F(SaveTest, ATemporaryReplacedBeforeTheCommitIsNotRenamed) {
  // What stands at the temporary's name when the commit comes is not the save's own output.
  const struct {
    const char* what;
    const char* command;  // $0: the temporary, $1: a file outside the save
  } cases[] = {
      {"by a link", "rm \"$0\" && ln -s \"$1\" \"$0\""},
      {"by another file", "printf other > \"$0.new\" && mv \"$0.new\" \"$0\""},
      {"by a hard link of another file", "rm \"$0\" && ln \"$1\" \"$0\""},
  };
  writeFile(dir / "elsewhere.txt", "elsewhere");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = dir / "doc.txt";
    writeFile(file, "old");
    const auto token = beginToken(file);
    send("write-text-chunk", token, "mine");
    const auto temporary = dir / (std::string(kTemporaryPrefix) + token);
    ASSERT_TRUE(testing::runProgram(
                    {"sh", "-c", c.command, temporary.string(), (dir / "elsewhere.txt").string()})
                    .exited(0));
    expectError([&] { commit(token); }, ErrorName::NoModificationAllowedError,
                SaveMessage::ChangedWhileSaved);
    // The target must still be the original regular file, and the outside file must be untouched
    // even when it was hard-linked in.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(readFile(file), "old");
    EXPECT_EQ(readFile(dir / "elsewhere.txt"), "elsewhere");
    EXPECT_FALSE(files.hasOpenWrites());
    // Clears whatever now stands at the temporary's name before the next case reuses doc.txt.
    fs::remove(temporary);
  }
}

// Swapped in the window between the commit's checks and its rename: what the rename moved over
// the target is not the save's output, and the commit says so rather than answer a version.
TEST(CommitWriter, ASwapBetweenTheChecksAndTheRenameIsReported) {
  // Drives the lower-level writer functions directly, so that the hook passed to commitWriter can
  // run inside the commit itself.
  testing::TempDir dir;
  writeFile(dir / "doc", "old");
  // The folder descriptor is shared with the writer. The target is opened relative to it and the
  // writer is created in it.
  const SharedFd folder =
      makeSharedFd(UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  const SharedFd source =
      makeSharedFd(UniqueFd(::openat(folder->get(), "doc", O_RDONLY | O_CLOEXEC)));
  struct stat status {};
  // The fstat of the opened target is given to openWriter as the state the target had when the
  // save opened.
  ASSERT_EQ(::fstat(source->get(), &status), 0);
  const Writer writer = openWriter(folder, "doc", source, status, "swap", false, "key", "grant");
  writeOutput(writer, "mine");
  flushOutput(writer);
  const auto temporary = dir / writer.temporary;
  expectError(
      [&] {
        // The hook moves the real temporary away and creates a new file with other bytes under the
        // temporary's name. The rename that follows therefore moves "theirs" over doc, and the
        // commit must report this instead of answering a version.
        commitWriter(writer, [&] {
          fs::rename(temporary, dir / "moved-away");
          writeFile(temporary, "theirs");
        });
      },
      ErrorName::NoModificationAllowedError, SaveMessage::ChangedWhileSaved);
  // The target now holds the swapped-in bytes, and the save's own output survives under the name
  // it was moved to.
  EXPECT_EQ(readFile(dir / "doc"), "theirs");
  EXPECT_EQ(readFile(dir / "moved-away"), "mine");
}

// Both handles of a.txt come from separate grants, yet the second begin is refused. The lock
// follows the file, not the grant.
TEST_F(SaveTest, OneOpenSavePerFileWhateverTheGrant) {
  const auto file = dir / "a.txt";
  writeFile(file, "a");
  writeFile(dir / "b.txt", "b");
  const auto first = beginToken(handleOf(file));
  EXPECT_EQ(failure("begin-write", {handleOf(file)}),
            testing::named(ErrorName::NoModificationAllowedError, SaveMessage::BeingSaved));
  // A different name in the same folder opens a second save beside the first one.
  beginToken(dir / "b.txt");  // another name in the same folder is free
  EXPECT_EQ(abort(first), nullptr);
  // Once the first save has been aborted, the same file opens again with a new token.
  const auto second = beginToken(handleOf(file));
  EXPECT_NE(second, first);
  commit(second);
  // A commit frees the file as well. Tokens are never reused between successive saves of a file.
  EXPECT_NE(beginToken(file), second);
}

// All cases use one token to show that no malformed request closes the save: the chunks after them
// are still accepted and committed.
TEST_F(SaveTest, MalformedChunksFailAndLeaveTheSaveOpen) {
  const auto file = dir / "a.txt";
  writeFile(file, "old");
  const auto token = beginToken(file);
  const struct {
    const char* operation;
    json data;
    std::string_view name;
  } cases[] = {
      {"write-chunk", 42, ErrorName::OperationError},
      {"write-chunk", "QUJD\n", ErrorName::OperationError},
      {"write-chunk", "QUJ", ErrorName::OperationError},
      {"write-chunk", "QU-D", ErrorName::OperationError},
      {"write-chunk", std::string(kMaximumBase64Chunk + 4, 'A'), ErrorName::OperationError},
      {"write-text-chunk", json::array(), ErrorName::OperationError},
      {"write-text-chunk", std::string(kMaximumTextChunk + 1, 'x'), ErrorName::OperationError},
      {"reuse-write-range", "0", ErrorName::InvalidStateError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump().substr(0, 40));
    EXPECT_EQ(failure(c.operation, {token, c.data}), testing::named(c.name));
  }
  // The limits themselves pass.
  EXPECT_EQ(send("write-chunk", token, std::string(kMaximumBase64Chunk, 'A')), nullptr);
  EXPECT_EQ(send("write-text-chunk", token, std::string(kMaximumTextChunk, 'x')),
            kMaximumTextChunk);
  // Refused arguments: a missing data element, an extra element, a token that is not a string, and
  // a token of no open save.
  for (const json& arguments : {json::array({token}), json::array({token, "QQ==", 1}),
                                json::array({42, "QQ=="}), json::array({"NO-SUCH-SAVE", "QQ=="})}) {
    SCOPED_TRACE(arguments.dump().substr(0, 40));
    EXPECT_EQ(failure("write-chunk", arguments), testing::named(ErrorName::InvalidStateError));
  }
  commit(token);
  // Every four 'A' characters decode to three zero bytes with no padding. The file therefore holds
  // the decoded base64 chunk followed by the text chunk.
  EXPECT_EQ(fs::file_size(file), kMaximumBase64Chunk / 4 * 3 + kMaximumTextChunk);
}

// The range is checked against the size and version the target had at "begin-write". The file is
// 10 bytes, so offset 5 with length 6 would end at 11 and is refused.
TEST_F(SaveTest, ReuseChecksTheRangeAgainstTheFileAsItWasOpened) {
  const auto file = dir / "a.txt";
  writeFile(file, "0123456789");
  const auto token = beginToken(file);
  const auto v = version(file);
  const json bad[] = {
      {{"offset", 5}, {"length", 6}, {"version", v}},    // beyond the old size
      {{"offset", 0}, {"length", 0}, {"version", v}},    // empty
      {{"offset", -1}, {"length", 2}, {"version", v}},   // before the start
      {{"offset", 0.5}, {"length", 2}, {"version", v}},  // not an integer
      {{"offset", 0}, {"length", "2"}, {"version", v}},  // not a number
      {{"offset", 0}, {"length", 2}, {"version", v + "0"}},
      {{"offset", 0}, {"length", 2}},
      {{"offset", 9223372036854775807LL}, {"length", 9223372036854775807LL}, {"version", v}},
      {{"offset", 0}, {"length", 18446744073709551615ULL}, {"version", v}},
  };
  for (const auto& range : bad) {
    SCOPED_TRACE(range.dump());
    EXPECT_EQ(failure("reuse-write-range", {token, range}),
              testing::named(ErrorName::InvalidStateError));
  }
  // Bytes 8 to 9 are copied first and bytes 0 to 7 second. The output follows the order of the
  // calls, not the offsets, which gives "8901234567".
  EXPECT_EQ(send("reuse-write-range", token, {{"offset", 8}, {"length", 2}, {"version", v}}), 2);
  EXPECT_EQ(send("reuse-write-range", token, {{"offset", 0}, {"length", 8}, {"version", v}}), 8);
  commit(token);
  EXPECT_EQ(readFile(file), "8901234567");
}

// Without a clone, each reuse answers how many bytes it copied, and the loop advances by that
// answer until the whole old file has been copied.
TEST_F(SaveTest, ReuseWithoutACloneCopiesAtMostFourMiBPerCall) {
  const auto file = dir / "big.bin";
  const auto old = pattern(10 << 20, 1);
  writeFile(file, old);
  const auto token = beginToken(file);
  const auto v = version(file);
  std::int64_t at = 0;
  std::vector<std::int64_t> answers;
  while (at < std::int64_t(old.size())) {
    answers.push_back(
        send("reuse-write-range", token,
             {{"offset", at}, {"length", std::int64_t(old.size()) - at}, {"version", v}}));
    at += answers.back();
  }
  // 10 MiB is 10485760 bytes. The calls copy 4194304, then 4194304, then the remaining 2097152.
  EXPECT_EQ(answers, (std::vector<std::int64_t>{4194304, 4194304, 2097152}));
  send("write-text-chunk", token, "!");
  commit(token);
  EXPECT_TRUE(readFile(file) == old + "!");
}

TEST_F(SaveTest, FinishWriteAbortsAnythingButACommit) {
  const auto file = dir / "a.txt";
  writeFile(file, "old");
  auto token = beginToken(file);
  // Anything but true as second element aborts an open save.
  EXPECT_EQ(finish(json::array({token, "no"})), nullptr);
  EXPECT_TRUE(temporariesIn(dir.path()).empty());
  EXPECT_FALSE(files.hasOpenWrites());
  // A save that is already gone: an abort is no error, a commit is.
  EXPECT_EQ(abort(token), nullptr);
  expectError([&] { commit(token); }, ErrorName::InvalidStateError);
  // Three elements with an unknown token and a second element other than true are accepted as a
  // harmless abort.
  EXPECT_EQ(finish(json::array({"whatever", 1, false})), nullptr);
  // Shapes refused with InvalidStateError: no second element, 0 as the second element, an empty
  // array, a non-string token, and null instead of an array.
  for (const json& arguments : {json::array({token}), json::array({token, 0}), json::array(),
                                json::array({42, true}), json(nullptr)}) {
    SCOPED_TRACE(arguments.dump());
    expectError([&] { finish(arguments); }, ErrorName::InvalidStateError);
  }
  EXPECT_EQ(readFile(file), "old");
}

// Between startFinish and runBackground the commit is queued but not done. This test checks what
// each request does in that gap.
TEST_F(SaveTest, DuringTheFlushOnlyAnAbortIsAccepted) {
  const auto file = dir / "a.txt";
  writeFile(file, "old");
  const auto token = beginToken(file);
  send("write-text-chunk", token, "new");
  auto pending = startFinish(json::array({token, true}));
  // The queue holds exactly the one flush, and no outcome exists until the queue runs.
  ASSERT_FALSE(*pending);  // the flush waits on the utility lane
  EXPECT_EQ(queue.pendingBackground(), 1u);
  EXPECT_EQ(failure("write-text-chunk", {token, "more"}),
            testing::named(ErrorName::InvalidStateError));
  EXPECT_EQ(failure("reuse-write-range",
                    {token, {{"offset", 0}, {"length", 1}, {"version", version(file)}}}),
            testing::named(ErrorName::InvalidStateError));
  // A second commit of the same token fails at once, without waiting for the queue.
  auto second = startFinish(json::array({token, true}));
  expectOutcomeError(*second, ErrorName::InvalidStateError);

  // An abort is accepted during the flush and removes the temporary right away.
  EXPECT_EQ(abort(token), nullptr);
  EXPECT_TRUE(temporariesIn(dir.path()).empty());
  queue.runBackground();
  // When the queued flush finally runs, it finds its save gone and fails instead of renaming; the
  // target keeps "old".
  expectOutcomeError(*pending, ErrorName::InvalidStateError);
  EXPECT_EQ(readFile(file), "old");
  // The token is free of its flush again: it is simply gone.
  EXPECT_EQ(abort(token), nullptr);
}

// Two saves are open, one through an AGENTS.md grant and one through an ordinary grant, while the
// first one's commit flushes.
TEST_F(SaveTest, AFlushThatOutlivesItsSaveCommitsNothing) {
  // Every save aborted (quit), or the AGENTS.md grant a save was opened through withdrawn,
  // while a commit flushes.
  const auto folder = dir / "project";
  fs::create_directory(folder);
  for (const bool withdrawGrant : {false, true}) {
    SCOPED_TRACE(withdrawGrant ? "grant withdrawn" : "abortWrites");
    writeFile(folder / "AGENTS.md", "old rules");
    writeFile(dir / "other.txt", "old other");
    const auto match = files.matchInstructions("scope", folder, false);
    const auto rules = beginToken(match["handle"]);
    const auto other = beginToken(dir / "other.txt");
    send("write-text-chunk", rules, "new rules");
    auto pending = startFinish(json::array({rules, true}));
    // An empty list keeps no instruction match, which withdraws the AGENTS.md grant.
    if (withdrawGrant)
      files.retainInstructionMatches({});
    else
      files.abortWrites();
    queue.runBackground();
    expectOutcomeError(*pending, ErrorName::InvalidStateError);
    EXPECT_EQ(readFile(folder / "AGENTS.md"), "old rules");
    EXPECT_TRUE(temporariesIn(folder).empty());
    // Withdrawing a grant ends only the saves opened through it.
    EXPECT_EQ(files.hasOpenWrites(), withdrawGrant);
    EXPECT_EQ(temporariesIn(dir.path()).size(), withdrawGrant ? 1u : 0u);
    files.abortWrites();
    EXPECT_FALSE(files.hasOpenWrites());
    queue.runBackground();  // the temporaries go on their saves' lanes
    EXPECT_TRUE(temporariesIn(dir.path()).empty());
    EXPECT_EQ(abort(other), nullptr);
  }
}

// The clone path needs a file system that clones: a loop-mounted XFS with reflink.
class CloneSaveTest : public SaveTest {
 protected:
  // One reflink volume is started for the whole suite. Each test then enters it to get its own
  // folder_.
  static void SetUpTestSuite() { volume_.start(); }
  static void TearDownTestSuite() { volume_.stop(); }
  void SetUp() override { volume_.enter(folder_); }
  // Open saves are aborted and the background queue is run so their temporaries go before the
  // folder is removed.
  void TearDown() override {
    files.abortWrites();
    queue.runBackground();
    // The folder is removed only when SetUp gave this test one.
    if (!folder_.empty()) fs::remove_all(folder_);
  }
  static inline testing::SuiteReflinkVolume volume_;
  fs::path folder_;
};

// 9 MiB is 9437184 bytes. The first 100 are replaced, and the rest must come from the clone.
TEST_F(CloneSaveTest, UnchangedBytesAreSkippedNotCopied) {
  const auto file = folder_ / "big.bin";
  const auto old = pattern(9 << 20, 2);
  writeFile(file, old);
  // The hard link must keep the old bytes, which shows that the clone is a separate file and not
  // the target itself.
  fs::create_hard_link(file, folder_ / "link");
  const auto started = begin(handleOf(file), true);
  ASSERT_EQ(started["cloned"], true);
  const std::string token = started["token"];
  send("write-text-chunk", token, std::string(100, 'N'));
  // One call covers the whole rest, far beyond the 4 MiB a copy may move.
  EXPECT_EQ(send("reuse-write-range", token,
                 {{"offset", 100}, {"length", old.size() - 100}, {"version", version(file)}}),
            old.size() - 100);
  // The result is 100 'N' bytes followed by the old bytes from offset 100 onward.
  commit(token);
  EXPECT_TRUE(readFile(file) == std::string(100, 'N') + old.substr(100));
  EXPECT_TRUE(readFile(folder_ / "link") == old);
}

// The clone starts with all 100000 old bytes. After 5 written bytes, the commit must cut the file
// to exactly 5.
TEST_F(CloneSaveTest, CommitCutsTheCloneAfterTheLastWrittenByte) {
  const auto file = folder_ / "a.txt";
  writeFile(file, pattern(100000, 3));
  const std::string token = begin(handleOf(file), true)["token"];
  send("write-text-chunk", token, "short");
  commit(token);
  EXPECT_EQ(readFile(file), "short");
}

// The output position is 0 while the range starts at 5, so the clone's bytes in place cannot be
// kept and the range has to be copied: the result is "56789".
TEST_F(CloneSaveTest, ReuseAwayFromTheOutputPositionCopies) {
  const auto file = folder_ / "a.txt";
  writeFile(file, "0123456789");
  const std::string token = begin(handleOf(file), true)["token"];
  EXPECT_EQ(
      send("reuse-write-range", token, {{"offset", 5}, {"length", 5}, {"version", version(file)}}),
      5);
  commit(token);
  EXPECT_EQ(readFile(file), "56789");
}

// A umask of 022 would narrow 0664 to 0644. The cloned temporary must carry 0664 anyway.
TEST_F(CloneSaveTest, CloneKeepsTheTargetsExactPermissions) {
  const auto file = folder_ / "shared.txt";
  writeFile(file, "old");
  ::chmod(file.c_str(), 0664);
  const mode_t previous = ::umask(022);
  const auto started = begin(handleOf(file), true);
  ::umask(previous);
  ASSERT_EQ(started["cloned"], true);
  const auto temporary =
      folder_ / (std::string(kTemporaryPrefix) + started["token"].get<std::string>());
  EXPECT_EQ(statOf(temporary).st_mode & 0777, 0664u);
  // Reusing all 3 bytes at position 0 keeps the cloned content, so the file stays "old" with its
  // bits intact.
  send("reuse-write-range", started["token"],
       {{"offset", 0}, {"length", 3}, {"version", version(file)}});
  commit(started["token"]);
  EXPECT_EQ(statOf(file).st_mode & 0777, 0664u);
  EXPECT_EQ(readFile(file), "old");
}

}  // namespace
}  // namespace velmira

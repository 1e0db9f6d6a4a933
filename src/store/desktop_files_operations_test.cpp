// The page's file operations on real folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "common/base64.h"
#include "common/page_operation.h"
#include "testing/store/desktop_files_fixture.h"
#include "testing/task_outcome.h"

namespace velmira::testing {
namespace {

namespace fs = std::filesystem;

// Each test starts with a fresh lib folder granted twice, once with writing allowed and once
// without. The same items can then be reached through both grants, and refusals can be told apart
// from missing files.
class OperationsTest : public DesktopFilesTest {
 protected:
  void SetUp() override {
    fs::create_directory(temp / "lib");
    // root and readOnly name the same folder, so same-entry reports them as one item. Any file
    // written under temp / "lib" is visible through both.
    root = grant(temp / "lib");
    // The false grant is the one permission answers "denied" for when writing is asked. Every
    // writing operation (child, remove, begin-write, reveal-project-directory) refuses it with
    // ChooseFirst.
    readOnly = grant(temp / "lib", false);
    // The md mapping is what file-metadata reports for notes.md. Files with no mapped extension,
    // such as README or big.bin, get an empty type instead.
    mimeTypes.types["md"] = "text/markdown";
  }
  // lstat keeps a symlink from being followed. The 07777 mask drops the file-type bits, so a
  // regular file created with 0600 compares equal to 0600u. EXPECT_EQ is used because ASSERT_EQ
  // cannot return from a function with a value.
  static mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
  }
  // Access and modification times are both set to the same value. AT_SYMLINK_NOFOLLOW changes a
  // link itself rather than its target.
  static void setTimes(const fs::path& path, timespec modified) {
    const timespec times[2] = {modified, modified};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  json root, readOnly;
};

// The checks come in a fixed order. An empty argument array fails as OperationError even for an
// unknown name. A non-handle first argument gives NotAllowedError before the name is looked up.
// Only a valid handle reaches the name check and its NotSupportedError.
TEST_F(OperationsTest, DispatchChecksArgumentsThenTheHandleThenTheName) {
  EXPECT_EQ(failure("entries", json::array()), named(ErrorName::OperationError));
  EXPECT_EQ(failure("no-such-operation", json::array()), named(ErrorName::OperationError));
  EXPECT_EQ(failure("no-such-operation", {root}), named(ErrorName::NotSupportedError));
  EXPECT_EQ(failure("no-such-operation", {42}), named(ErrorName::NotAllowedError));
  // A routed but pending operation is still refused on its handle first, so the bad handle wins
  // over NotSupportedError.
  EXPECT_EQ(failure("manifest-history-release", {42}), named(ErrorName::NotAllowedError));
}

// The shell calls the store's rows, not perform: each row must answer as perform does.
TEST_F(OperationsTest, EveryOperationHasOneRowThatAnswersAsPerformDoes) {
  // Rows are keyed by name; a false second from emplace means a name appeared twice.
  std::map<std::string, PageOperation> rows;
  std::set<std::string> duringQuit;
  for (auto& row : files.operations()) {
    const std::string name(row.name);
    if (row.allowedWhileQuitting) duringQuit.insert(name);
    EXPECT_TRUE(rows.emplace(name, std::move(row)).second) << name << " listed twice";
  }
  // These 18 names must be exactly the ones allowed while quitting.
  EXPECT_EQ(
      duringQuit,
      (std::set<std::string>{
          "permission", "same-entry", "file-version", "read-file", "read-original-batch",
          "manifest-index", "manifest-history-groups", "manifest-history-open",
          "manifest-history-release", "manifest-history-purge", "begin-write", "write-chunk",
          "write-text-chunk", "reuse-write-range", "finish-write", "child", "entries", "remove"}));
  // 18 + 2 = 20: exactly two more rows, not allowed while quitting.
  EXPECT_EQ(rows.size(), duringQuit.size() + 2);  // and "file-metadata", "reveal-project-directory"

  // (answer, error) of a row, then of perform.
  // Every row is awaited: its file work runs on its grant's lane.
  const auto viaRow = [&](const std::string& name, const json& arguments) {
    // std::get throws if the row's handler is not the Awaited alternative. So every name in the
    // cases must be an awaited row.
    auto outcome = startTask(std::get<PageOperation::Awaited>(rows.at(name).handler)(arguments));
    // The loop stops once the task is done or a pass runs no background work. A task waiting on
    // anything else then fails the EXPECT below instead of spinning forever.
    while (!outcome->done && queue.runBackground() > 0) {
    }
    EXPECT_TRUE(outcome->done) << name;
    // An error becomes its name and message with a null answer, the same shape viaPerform builds.
    if (outcome->error)
      return std::pair(json(), std::pair(outcome->error->name(), outcome->error->message()));
    return std::pair(*outcome->value, std::pair<std::string, std::string>());
  };
  // perform throws DesktopError, and this turns the error into the row's (answer, error) pair so
  // the two can be compared with ==.
  const auto viaPerform = [&](const std::string& name, const json& arguments) {
    try {
      return std::pair(perform(name, arguments), std::pair<std::string, std::string>());
    } catch (const DesktopError& e) {
      return std::pair(json(), std::pair(e.name(), e.message()));
    }
  };
  // a.md must exist so that file-metadata compares a real answer, not just a shared NotFound.
  writeFile(temp / "lib" / "a.md", "a");
  // The cases cover malformed argument lists, non-handles, pending history operations, a read-only
  // grant and one successful read.
  const struct {
    const char* name;
    json arguments;
  } cases[] = {
      {"entries", json::array()},
      {"entries", json::object()},
      {"entries", json::array({42})},
      {"entries", json::array({root})},
      {"permission", json::array({42, true})},
      {"manifest-history-release", json::array({42})},
      {"manifest-history-release", json::array({root})},
      {"manifest-history-release", json::array({"token"})},
      {"write-chunk", json::array({"token", "AA=="})},
      {"remove", json::array({readOnly, "a.md"})},
      {"begin-write", json::array({below(readOnly, {"a.md"}, "file")})},
      {"file-metadata", json::array({below(root, {"a.md"}, "file")})},
  };
  // The pairs must match in both answer and error message, not only in error name.
  for (const auto& c : cases) {
    EXPECT_EQ(viaRow(c.name, c.arguments), viaPerform(c.name, c.arguments))
        << c.name << " " << c.arguments.dump();
  }

  // The awaited rows take what perform refuses.
  EXPECT_EQ(failure("finish-write", {root}), named(ErrorName::NotSupportedError));
  // perform refuses finish-write, yet the row takes an unknown token with false. It completes at
  // once: no background work is run before the ASSERT.
  const auto aborted = startTask(std::get<PageOperation::Awaited>(rows.at("finish-write").handler)(
      json::array({"gone", false})));
  ASSERT_TRUE(aborted->done);
  // The task ended without an error and its value is JSON null.
  EXPECT_EQ(aborted->describe(), "ok");
  EXPECT_EQ(aborted->value, json(nullptr));
}

// The operation answers "granted" or "denied" instead of throwing, even for a missing item or a
// non-handle.
TEST_F(OperationsTest, PermissionNeverFails) {
  writeFile(temp / "lib" / "a.md", "a");
  EXPECT_EQ(perform("permission", {below(root, {"a.md"}, "file")}), "granted");
  EXPECT_EQ(perform("permission", {below(root, {"a.md"}, "file"), true}), "granted");
  EXPECT_EQ(perform("permission", {below(readOnly, {"a.md"}, "file")}), "granted");
  // Reading through the read-only grant is granted; only a true second argument (asking to write)
  // is denied.
  EXPECT_EQ(perform("permission", {below(readOnly, {"a.md"}, "file"), true}), "denied");
  EXPECT_EQ(perform("permission", {below(root, {"missing"}, "file")}), "denied");
  EXPECT_EQ(perform("permission", {42, true}), "denied");
  // Only a real Boolean true asks for writing; "yes" falls back to reading.
  EXPECT_EQ(perform("permission", {root, "yes"}), "granted") << "a non-Boolean asks for reading";
}

// The symlink, the FIFO and the file whose name is not valid UTF-8 are all left out. Only the
// regular file and the folder are listed.
TEST_F(OperationsTest, EntriesListOnlyFoldersAndRegularFilesWithUsableNames) {
  writeFile(temp / "lib" / "file.md", "x");
  fs::create_directory(temp / "lib" / "folder");
  fs::create_symlink(temp / "lib" / "file.md", temp / "lib" / "link");
  ASSERT_EQ(::mkfifo((temp / "lib" / "pipe").c_str(), 0600), 0);
  writeFile(temp / "lib" / std::string("bad\xff name"), "x");

  auto listed = perform("entries", {root});
  ASSERT_TRUE(listed.is_array());
  std::vector<json> records(listed.begin(), listed.end());
  // Directory listing order is not fixed, so records are sorted by name before comparing.
  std::sort(records.begin(), records.end(),
            [](const json& a, const json& b) { return a["name"] < b["name"]; });
  const std::string grantId = root["grant"];
  EXPECT_EQ(records, (std::vector<json>{descriptor(grantId, {"file.md"}, "file", "file.md"),
                                        descriptor(grantId, {"folder"}, "directory", "folder")}));
  // The records as the page receives them, below the root too.
  EXPECT_EQ(records[0].dump(),
            R"({"grant":")" + grantId + R"(","kind":"file","name":"file.md","path":["file.md"]})");
  writeFile(temp / "lib" / "folder" / "inner.md", "x");
  // Below the root, path holds every step from the grant: ["folder","inner.md"].
  EXPECT_EQ(perform("entries", {below(root, {"folder"}, "directory")}).dump(),
            R"([{"grant":")" + grantId +
                R"(","kind":"file","name":"inner.md","path":["folder","inner.md"]}])");
  fs::remove(temp / "lib" / "folder" / "inner.md");
  // An empty folder lists as an empty array, not null or an error.
  EXPECT_EQ(perform("entries", {below(root, {"folder"}, "directory")}), json::array());
  // Listing a file's handle fails as OperationError.
  EXPECT_EQ(failure("entries", {below(root, {"file.md"}, "file")}),
            named(ErrorName::OperationError));
}

// A created file gets mode 0600 and a created folder 0700. Creating what already exists returns
// the same descriptor and leaves the content untouched.
TEST_F(OperationsTest, ChildOpensOrCreatesExclusivelyWithPrivateModes) {
  const auto file = perform("child", {root, "new.md", "file", true});
  EXPECT_EQ(file, descriptor(root["grant"], {"new.md"}, "file", "new.md"));
  EXPECT_EQ(modeOf(temp / "lib" / "new.md"), 0600u);
  writeFile(temp / "lib" / "new.md", "kept");
  // Asking again with create=true does not truncate: "kept" survives.
  EXPECT_EQ(perform("child", {root, "new.md", "file", true}), file);
  EXPECT_EQ(readFile(temp / "lib" / "new.md"), "kept");

  const auto folder = perform("child", {root, "sub", "directory", true});
  EXPECT_EQ(folder, descriptor(root["grant"], {"sub"}, "directory", "sub"));
  EXPECT_EQ(modeOf(temp / "lib" / "sub"), 0700u);
  // A child of a child carries the full path from the grant root.
  EXPECT_EQ(perform("child", {folder, "deeper", "directory", true})["path"],
            json::array({"sub", "deeper"}));

  const auto unexpected = named(ErrorName::TypeMismatchError, FileMessage::UnexpectedType);
  // An existing file asked for as a directory fails with UnexpectedType. The reverse case, sub
  // asked for as a file, fails with RegularFileRequired.
  EXPECT_EQ(failure("child", {root, "new.md", "directory", true}), unexpected);
  EXPECT_EQ(failure("child", {root, "sub", "file", false}),
            named(ErrorName::TypeMismatchError, FileMessage::RegularFileRequired));
  // With create=false a missing name fails with NotFound and nothing is made on disk.
  EXPECT_EQ(failure("child", {root, "absent", "file", false}),
            named(ErrorName::NotFoundError, FileMessage::Missing));
  EXPECT_FALSE(fs::exists(temp / "lib" / "absent"));
  // The read-only grant is refused before anything is created.
  EXPECT_EQ(failure("child", {readOnly, "ro.md", "file", true}),
            named(ErrorName::NotAllowedError, FileMessage::ChooseFirst));
  EXPECT_FALSE(fs::exists(temp / "lib" / "ro.md"));

  // ".." as a name, a non-string name and a file as parent are TypeMismatch. A missing create
  // flag, an unknown kind and a non-Boolean flag are OperationError.
  const std::pair<json, std::pair<std::string, std::string>> malformed[] = {
      {json::array({root, ".."}), named(ErrorName::TypeMismatchError)},
      {json::array({root, 5, "file", true}), named(ErrorName::TypeMismatchError)},
      {json::array({file, "x", "file", true}), named(ErrorName::TypeMismatchError)},
      {json::array({root, "x", "file"}), named(ErrorName::OperationError)},
      {json::array({root, "x", "link", true}), named(ErrorName::OperationError)},
      {json::array({root, "x", "file", "yes"}), named(ErrorName::OperationError)},
  };
  for (const auto& [arguments, expected] : malformed)
    EXPECT_EQ(failure("child", arguments), expected) << arguments.dump();
  // None of the malformed calls may leave "x" behind.
  EXPECT_FALSE(fs::exists(temp / "lib" / "x"));
}

// Only a regular file may be removed. A folder or a symlink is refused, and the link itself stays
// in place.
TEST_F(OperationsTest, RemoveTakesOnlyRegularFiles) {
  writeFile(temp / "lib" / "a.md", "a");
  fs::create_directory(temp / "lib" / "sub");
  fs::create_symlink(temp / "lib" / "a.md", temp / "lib" / "link");

  EXPECT_EQ(failure("remove", {readOnly, "a.md"}),
            named(ErrorName::NotAllowedError, FileMessage::ChooseFirst));
  EXPECT_EQ(failure("remove", {root, "sub"}),
            named(ErrorName::TypeMismatchError, FileMessage::RegularFileRequired));
  // A symlink gets UnexpectedType, not RegularFileRequired as the folder does.
  EXPECT_EQ(failure("remove", {root, "link"}),
            named(ErrorName::TypeMismatchError, FileMessage::UnexpectedType));
  EXPECT_TRUE(fs::is_symlink(temp / "lib" / "link"));
  EXPECT_EQ(failure("remove", {root, "missing"}),
            named(ErrorName::NotFoundError, FileMessage::Missing));
  // Success answers null, and the sibling folder is untouched.
  EXPECT_EQ(perform("remove", {root, "a.md"}), nullptr);
  EXPECT_FALSE(fs::exists(temp / "lib" / "a.md"));
  EXPECT_TRUE(fs::is_directory(temp / "lib" / "sub"));
}

// The token is a string equal to FileIdentity::of(stat).version(). read-file returns the same
// token, so reads can be chained against it.
TEST_F(OperationsTest, VersionTokensFollowTheFile) {
  const auto handle = below(root, {"a.md"}, "file");
  writeFile(temp / "lib" / "a.md", "first");
  const auto first = perform("file-version", {handle});
  ASSERT_TRUE(first.is_string());
  EXPECT_EQ(perform("read-file", {handle, 0, nullptr})["version"], first);
  struct stat status {};
  ASSERT_EQ(::stat((temp / "lib" / "a.md").c_str(), &status), 0);
  EXPECT_EQ(first, FileIdentity::of(status).version());

  // A different size changes the token even where timestamps are coarse.
  writeFile(temp / "lib" / "a.md", "second, longer");
  const auto second = perform("file-version", {handle});
  EXPECT_NE(second, first);
  // Reading at offset 1 with the stale token fails with ChangedWhileRead.
  EXPECT_EQ(failure("read-file", {handle, 1, first}),
            named(ErrorName::NotReadableError, FileMessage::ChangedWhileRead));
  // Offset 1 skips the "s" of "second, longer".
  EXPECT_EQ(perform("read-file", {handle, 1, second})["bytes"], base64Encode("econd, longer"));

  // With the modification time set to 100 s past the epoch, file-version answers null instead of a
  // token.
  setTimes(temp / "lib" / "a.md", {100, 0});
  EXPECT_EQ(perform("file-version", {handle}), nullptr);
  // An extra argument, or a folder instead of a file, is TypeMismatch.
  EXPECT_EQ(failure("file-version", {handle, 1}), named(ErrorName::TypeMismatchError));
  EXPECT_EQ(failure("file-version", {root}), named(ErrorName::TypeMismatchError));
}

// 3 MiB + 5 bytes of i*7 bytes, so every slice has distinct content. A slice is 1 << 20 =
// 1,048,576 bytes; offset 3 << 20 = 3,145,728 leaves the last 5.
TEST_F(OperationsTest, ReadFileHandsOutSlicesOfAtMostOneMebibyte) {
  std::string content(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  writeFile(temp / "lib" / "big.bin", content);
  const auto handle = below(root, {"big.bin"}, "file");
  const std::int64_t size = static_cast<std::int64_t>(content.size());

  // At offset 0 any token is accepted, here "anything". The answer carries the version to pass on
  // later reads.
  const auto first = perform("read-file", {handle, 0, "anything"});
  EXPECT_EQ(first["size"], size);
  EXPECT_EQ(first["type"], "");
  EXPECT_EQ(*base64Decode(first["bytes"].get<std::string>()), content.substr(0, 1 << 20));
  const auto version = first["version"];
  const auto last = perform("read-file", {handle, 3 << 20, version});
  EXPECT_EQ(*base64Decode(last["bytes"].get<std::string>()), content.substr(3 << 20));
  // An offset equal to the size gives an empty slice, not an error.
  EXPECT_EQ(perform("read-file", {handle, size, version})["bytes"], "");

  const auto changed = named(ErrorName::NotReadableError, FileMessage::ChangedWhileRead);
  // Past the end, negative, fractional or string offsets, a missing or null token past offset 0,
  // and 2^64 − 1 (outside int64) all fail alike, as ChangedWhileRead.
  for (const json& arguments :
       {json::array({handle, size + 1, version}), json::array({handle, -1, version}),
        json::array({handle, 1.5, version}), json::array({handle, "0", version}),
        json::array({handle, 0}), json::array({handle, 5, nullptr}),
        json::array({handle, 18446744073709551615ull, version})})
    EXPECT_EQ(failure("read-file", arguments), changed) << arguments.dump();
  // A folder handle is TypeMismatch.
  EXPECT_EQ(failure("read-file", {root, 0, nullptr}), named(ErrorName::TypeMismatchError));
}

TEST_F(OperationsTest, MetadataAndModificationTimes) {
  writeFile(temp / "lib" / "notes.md", "abc");
  // 1 s + 999,999,900 ns = 1999.9999 ms.
  setTimes(temp / "lib" / "notes.md", {1, 999'999'900});
  const auto metadata = perform("file-metadata", {below(root, {"notes.md"}, "file")});
  // lastModified drops the fraction and gives 1999.0, still as a float. read-file's modified keeps
  // 1999.9999.
  EXPECT_EQ(metadata, json({{"name", "notes.md"},
                            {"lastModified", 1999.0},
                            {"size", 3},
                            {"type", "text/markdown"}}));
  EXPECT_TRUE(metadata["lastModified"].is_number_float());
  EXPECT_DOUBLE_EQ(perform("read-file", {below(root, {"notes.md"}, "file"), 0, nullptr})["modified"]
                       .get<double>(),
                   1999.9999);

  writeFile(temp / "lib" / "README", "");
  EXPECT_EQ(perform("file-metadata", {below(root, {"README"}, "file")})["type"], "");
  // One extra argument makes file-metadata fail with TypeMismatch.
  EXPECT_EQ(failure("file-metadata", {below(root, {"README"}, "file"), 1}),
            named(ErrorName::TypeMismatchError));
}

// Identity is judged by the item on disk: the same file through another grant, or a hard link, is
// the same. Two grants of one folder are the same too.
TEST_F(OperationsTest, SameEntryComparesTheItemsNotTheRecords) {
  writeFile(temp / "lib" / "a.md", "a");
  writeFile(temp / "lib" / "b.md", "b");
  fs::create_hard_link(temp / "lib" / "a.md", temp / "lib" / "hard.md");
  const auto a = below(root, {"a.md"}, "file");
  EXPECT_EQ(perform("same-entry", {a, below(readOnly, {"a.md"}, "file")}), true);
  EXPECT_EQ(perform("same-entry", {a, below(root, {"hard.md"}, "file")}), true);
  EXPECT_EQ(perform("same-entry", {a, below(root, {"b.md"}, "file")}), false);
  EXPECT_EQ(perform("same-entry", {root, readOnly}), true);
  // A missing second handle is OperationError; a non-handle is NotAllowed.
  EXPECT_EQ(failure("same-entry", {a}), named(ErrorName::OperationError));
  EXPECT_EQ(failure("same-entry", {a, 42}), named(ErrorName::NotAllowedError));
}

TEST_F(OperationsTest, RevealProjectDirectoryNeedsAWritableGrantAndTheProjectFolder) {
  // A non-ASCII folder name checks that the opened path keeps its bytes.
  fs::create_directories(temp / "lib" / "项目资料" / "alpha");
  const auto project = below(root, {"项目资料", "alpha"}, "directory");
  EXPECT_EQ(perform("reveal-project-directory", {project}), nullptr);
  EXPECT_EQ(workspace.openedFolders, (std::vector<fs::path>{temp / "lib" / "项目资料" / "alpha"}));

  EXPECT_EQ(
      failure("reveal-project-directory", {below(readOnly, {"项目资料", "alpha"}, "directory")}),
      named(ErrorName::NotAllowedError, FileMessage::ChooseFirst));
  // Only a folder at depth two under 项目资料, reached through a writable grant with no extra
  // argument, is revealed. Other shapes are NotAllowed, and a missing folder is NotFound.
  for (const json& arguments :
       {json::array({below(root, {"项目资料"}, "directory")}),
        json::array({below(root, {"other", "alpha"}, "directory")}),
        json::array({below(root, {"项目资料", "alpha"}, "file")}), json::array({project, true})})
    EXPECT_EQ(failure("reveal-project-directory", arguments), named(ErrorName::NotAllowedError));
  EXPECT_EQ(failure("reveal-project-directory", {below(root, {"项目资料", "beta"}, "directory")}),
            named(ErrorName::NotFoundError, FileMessage::Missing));

  // When opening is refused the call fails as NotFound. The attempt is still recorded, so the
  // count goes from 1 to 2.
  workspace.allowOpen = false;
  EXPECT_EQ(failure("reveal-project-directory", {project}), named(ErrorName::NotFoundError));
  EXPECT_EQ(workspace.openedFolders.size(), 2u);
}

// a.md does not exist here, so the refusal comes from the read-only grant before the file is
// looked up.
TEST_F(OperationsTest, BeginWriteResolvesForWriting) {
  EXPECT_EQ(failure("begin-write", {below(readOnly, {"a.md"}, "file")}),
            named(ErrorName::NotAllowedError, FileMessage::ChooseFirst));
}

}  // namespace
}  // namespace velmira::testing

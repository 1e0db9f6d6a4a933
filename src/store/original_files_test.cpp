// The batch read of a library's original files, on real folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "common/base64.h"
#include "common/sha256.h"
#include "store/file_identity.h"
#include "testing/store/desktop_files_fixture.h"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::named;
using testing::writeFile;
using Outcome = std::variant<std::exception_ptr, json>;

// The same folder name the store requires: a grant resolving to exactly this one step below the
// root, as a directory, is the only one readOriginalBatch accepts.
constexpr const char* kOriginals = "原始文件";

class OriginalFilesTest : public testing::DesktopFilesTest {
 protected:
  // Each test gets an empty originals folder in its own temp library. `root` grants the temp
  // folder itself, and `folder` is the handle whose path is the single step kOriginals with kind
  // Directory.
  void SetUp() override {
    fs::create_directory(originals());
    root = grant(temp.path());
    folder = testing::below(root, {kOriginals}, FileKind::Directory);
  }
  fs::path originals() const { return temp / kOriginals; }

  // Stores `bytes` under its digest and answers the request item for it.
  json store(const std::string& bytes) {
    // Naming files by their real SHA-256 hex gives 64 lower-case digits, so isDigest passes. The
    // size sent is bytes.size(), which readOriginals compares to the file's st_size.
    const auto digest = sha256Hex(sha256(bytes));
    writeFile(originals() / digest, bytes);
    return {{"digest", digest}, {"size", bytes.size()}};
  }

  // Starts the batch read; it waits for its grant's lane.
  std::shared_ptr<std::optional<Outcome>> start(json arguments) {
    // Shared so the callback, which runs only when the coroutine finishes on a later queue turn,
    // writes into storage that outlives this frame. It stays empty until then.
    auto outcome = std::make_shared<std::optional<Outcome>>();
    spawn<json>(files.readOriginalBatch(std::move(arguments)),
                [outcome](Outcome result) { *outcome = std::move(result); });
    return outcome;
  }
  Outcome batch(json arguments) {
    auto outcome = start(std::move(arguments));
    // The batch takes two lane steps: opening the folder, then reading. The loop drains the
    // background queue until an outcome is set or a pass runs nothing. The second case reports a
    // batch that never ended.
    while (!*outcome && queue.runBackground() > 0) {
    }
    if (!*outcome) {
      ADD_FAILURE() << "the batch never finished";
      return std::make_exception_ptr(std::runtime_error("unfinished"));
    }
    return **outcome;
  }
  json value(json arguments) {
    auto outcome = batch(std::move(arguments));
    if (outcome.index() == 0) {
      ADD_FAILURE() << testing::errorOf(std::get<0>(outcome)).first;
      return nullptr;
    }
    return std::get<1>(outcome);
  }
  std::pair<std::string, std::string> error(json arguments) {
    auto outcome = batch(std::move(arguments));
    // Answers an empty pair on success, so a case expected to fail but succeeding shows up as a
    // mismatch against the expected name.
    return outcome.index() == 0 ? testing::errorOf(std::get<0>(outcome))
                                : std::pair<std::string, std::string>{};
  }

  // Stats the file by path to get the FileIdentity version that readOriginals reports from fstat.
  // Its result is ignored; a failed stat leaves a zeroed status.
  std::string version(const json& item) {
    struct stat status {};
    ::stat((originals() / item["digest"].get<std::string>()).c_str(), &status);
    return FileIdentity::of(status).version();
  }

  json root, folder;
};

// The files are requested as b, empty, a, and the answer keeps that order. b sits exactly at the 1
// MiB per-file cap, and the empty file still answers empty bytes and a version.
TEST_F(OriginalFilesTest, AnswersBytesAndVersionsInRequestOrder) {
  const auto a = store("first original");
  const auto empty = store("");
  const auto b = store(std::string(1 << 20, 'b'));
  const json answer = value(json::array({folder, json::array({b, empty, a})}));
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[0], json({{"digest", b["digest"]},
                             {"bytes", base64Encode(std::string(1 << 20, 'b'))},
                             {"version", version(b)}}));
  EXPECT_EQ(answer[1],
            json({{"digest", empty["digest"]}, {"bytes", ""}, {"version", version(empty)}}));
  EXPECT_EQ(answer[2]["bytes"], base64Encode("first original"));

  // Versions only: no bytes, and no size cap.
  const json versions = value(json::array({folder, json::array({a, b}), true}));
  EXPECT_EQ(versions, json::array({{{"digest", a["digest"]}, {"version", version(a)}},
                                   {{"digest", b["digest"]}, {"version", version(b)}}}));
}

TEST_F(OriginalFilesTest, AVersionWithAZeroNanosecondTimeIsEmpty) {
  const auto a = store("x");
  const auto path = originals() / a["digest"].get<std::string>();
  // Sets both access and modification times to second 100 with zero nanoseconds. A zero
  // st_mtim.tv_nsec alone is enough for versionWithoutZeroNanos to answer "".
  const struct timespec whole[2] = {{100, 0}, {100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), whole, 0), 0);
  // Bytes mode takes its version straight from FileIdentity::of(after), with no zero-nanosecond
  // check.
  EXPECT_EQ(value(json::array({folder, json::array({a}), true}))[0]["version"], "");
  // The bytes mode still names the version.
  EXPECT_EQ(value(json::array({folder, json::array({a})}))[0]["version"], version(a));
}

TEST_F(OriginalFilesTest, TheWholeRequestIsCheckedBeforeAnyFileIsRead) {
  const auto a = store("a");
  const std::string digest = a["digest"];
  // Builds an item from any JSON values, so wrong types and out-of-range sizes can be sent.
  const auto item = [](json digestValue, json size) {
    return json{{"digest", digestValue}, {"size", size}};
  };
  json many = json::array();
  // 33 items exceed kMaximumItems (32); the shape check fails before the folder is even opened.
  for (int i = 0; i < 33; ++i) many.push_back(a);
  // No file is named by 64 'c's. Its size equals the per-file cap, so it passes alone and only the
  // batch total can reject it.
  const json mib = item(std::string(64, 'c'), 1 << 20);
  const struct {
    const char* what;
    json arguments;
    std::pair<std::string, std::string> expected;
  } cases[] = {
      {"one argument", json::array({folder}), named(ErrorName::TypeMismatchError)},
      {"four arguments", json::array({folder, json::array(), true, true}),
       named(ErrorName::TypeMismatchError)},
      {"items not a list", json::array({folder, a}), named(ErrorName::TypeMismatchError)},
      {"an item not an object", json::array({folder, json::array({a, digest})}),
       named(ErrorName::TypeMismatchError)},
      {"33 items", json::array({folder, many}), named(ErrorName::TypeMismatchError)},
      {"the library root", json::array({root, json::array({a})}),
       named(ErrorName::NotAllowedError)},
      {"another folder",
       json::array({testing::below(root, {"其他"}, FileKind::Directory), json::array({a})}),
       named(ErrorName::NotAllowedError)},
      {"the folder as a file",
       json::array({testing::below(root, {kOriginals}, FileKind::File), json::array({a})}),
       named(ErrorName::NotAllowedError)},
      {"a deeper folder",
       json::array(
           {testing::below(root, {kOriginals, "x"}, FileKind::Directory), json::array({a})}),
       named(ErrorName::NotAllowedError)},
      {"an upper-case digest",
       json::array({folder, json::array({item(std::string(63, 'a') + "A", 1)})}),
       named(ErrorName::DataError)},
      {"63 digits", json::array({folder, json::array({item(std::string(63, 'a'), 1)})}),
       named(ErrorName::DataError)},
      {"a digest not a string", json::array({folder, json::array({item(42, 1)})}),
       named(ErrorName::DataError)},
      {"no size", json::array({folder, json::array({json{{"digest", digest}}})}),
       named(ErrorName::DataError)},
      {"a negative size", json::array({folder, json::array({item(digest, -1)})}),
       named(ErrorName::DataError)},
      {"a fractional size", json::array({folder, json::array({item(digest, 1.5)})}),
       named(ErrorName::DataError)},
      {"a file over 1 MiB", json::array({folder, json::array({item(digest, (1 << 20) + 1)})}),
       named(ErrorName::DataError)},
      // None of these files exists: the sizes fail first.
      {"over 2 MiB in all",
       json::array({folder, json::array({mib, mib, item(std::string(64, 'd'), 1)})}),
       named(ErrorName::DataError)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error(c.arguments), c.expected);
  }
  // No case left lane work queued behind it, including the cases rejected only after the folder
  // was opened.
  EXPECT_EQ(queue.pendingBackground(), 0u);
}

// Both caps are compared with ">": 32 items pass, and two files of 1 MiB total exactly 2 MiB and
// pass.
TEST_F(OriginalFilesTest, LimitsThemselvesPass) {
  json items = json::array();
  for (int i = 0; i < 32; ++i) items.push_back(store("file " + std::to_string(i)));
  EXPECT_EQ(value(json::array({folder, items})).size(), 32u);
  const auto big1 = store(std::string(1 << 20, '1'));
  const auto big2 = store(std::string(1 << 20, '2'));
  EXPECT_EQ(value(json::array({folder, json::array({big1, big2})})).size(), 2u);
  // Without bytes a size of any magnitude passes the checks; the file's own size then decides.
  auto huge = store("small");
  // 10,000,000 exceeds both caps, but versions-only skips them. readOriginals then finds st_size 5
  // ≠ 10,000,000 and throws NotReadableError.
  huge["size"] = 10'000'000;
  EXPECT_EQ(error(json::array({folder, json::array({huge}), true})),
            named(ErrorName::NotReadableError));
}

TEST_F(OriginalFilesTest, AFileThatIsNotTheExpectedOneFailsTheWholeBatch) {
  const auto a = store("a");
  const auto b = store("b");
  const std::string missing(64, 'e');
  const std::string linked(64, 'f');
  // A valid digest name that is a symbolic link to a real original. openat with O_NOFOLLOW refuses
  // it, and readOriginals reports any failed open as NotFoundError.
  fs::create_symlink(originals() / a["digest"].get<std::string>(), originals() / linked);
  const std::string fifo(64, '1');
  // O_NONBLOCK lets the read-only open of a pipe with no writer return at once. The S_ISREG check
  // then rejects it.
  ASSERT_EQ(::mkfifo((originals() / fifo).c_str(), 0600), 0);
  const std::string folderName(64, '2');
  fs::create_directory(originals() / folderName);
  auto grown = store("grown");
  // The item keeps size 5 from "grown" while the file now holds 6 bytes, so the st_size check
  // fails.
  writeFile(originals() / grown["digest"].get<std::string>(), "grown!");

  const struct {
    const char* what;
    json item;
    std::pair<std::string, std::string> expected;
  } cases[] = {
      {"missing", {{"digest", missing}, {"size", 1}}, named(ErrorName::NotFoundError)},
      {"a symbolic link", {{"digest", linked}, {"size", 1}}, named(ErrorName::NotFoundError)},
      {"a named pipe", {{"digest", fifo}, {"size", 0}}, named(ErrorName::NotReadableError)},
      {"a folder", {{"digest", folderName}, {"size", 0}}, named(ErrorName::NotReadableError)},
      {"grown by a byte", grown, named(ErrorName::NotReadableError)},
  };
  // Every case fails at the open or the first fstat, both before the versionsOnly branch, so the
  // two modes expect the same errors.
  for (const bool versionsOnly : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (versionsOnly ? ", versions only" : ""));
      // The failing file comes third: nothing of the first two is answered.
      EXPECT_EQ(error(json::array({folder, json::array({a, b, c.item}), versionsOnly})),
                c.expected);
    }
  }
}

TEST_F(OriginalFilesTest, AnAnswerReadFromAReplacedFolderIsRefused) {
  const auto a = store("a");
  auto pending = start(json::array({folder, json::array({a})}));
  queue.runBackground();  // the folder is opened
  ASSERT_FALSE(pending->has_value());
  // While the files are read, the folder is swapped for a copy with the same files.
  fs::rename(originals(), temp / "old");
  fs::create_directory(originals());
  fs::copy(temp / "old", originals());
  // Runs the read step: readOriginals, then the reopen and the device/inode comparison.
  queue.runBackground();
  ASSERT_TRUE(pending->has_value());
  ASSERT_EQ((*pending)->index(), 0u);
  EXPECT_EQ(testing::errorOf(std::get<0>(**pending)), named(ErrorName::NotReadableError));
}

}  // namespace
}  // namespace velmira

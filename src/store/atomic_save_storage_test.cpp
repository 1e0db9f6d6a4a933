// Saves on storage that is not a local disk: the tests' FUSE file system answers folder flushes,
// mode changes and time stamps as network, FUSE and FAT-like file systems do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/base64.h"
#include "common/small_file.h"
#include "store/atomic_save.h"
#include "testing/prerequisites.h"
#include "testing/store/answering_mount.h"
#include "testing/store/desktop_files_fixture.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::readFile;
using testing::writeFile;

class StorageSaveTest : public testing::DesktopFilesTest {
 protected:
  testing::TempDir place;
  std::unique_ptr<testing::AnsweringMount> mount;

  // Mounts the answering file system with `options` over a fresh backing folder.
  void mountWith(std::vector<std::string> options) {
    mount.reset();
    const fs::path backing = place / ("backing" + std::to_string(generation));
    const fs::path point = place / ("mnt" + std::to_string(generation++));
    fs::create_directory(backing);
    fs::create_directory(point);
    mount = std::make_unique<testing::AnsweringMount>(backing, point, std::move(options));
  }
  fs::path folder() const { return mount->path(); }

  json handleOf(const fs::path& file) {
    return testing::below(grant(file.parent_path()), {file.filename().string()}, FileKind::File);
  }
  std::string begin(const json& handle) { return perform("begin-write", {handle}); }
  void chunk(const std::string& token, const std::string& bytes) {
    perform("write-chunk", {token, base64Encode(bytes)});
  }
  // "finish-write" to its end: answers the reply or rethrows its error.
  json commit(const std::string& token) {
    std::optional<std::variant<std::exception_ptr, json>> outcome;
    spawn<json>(
        files.finishWrite(json::array({token, true})),
        [&](std::variant<std::exception_ptr, json> result) { outcome = std::move(result); });
    while (!outcome) queue.runBackground();
    if (outcome->index() == 0) std::rethrow_exception(std::get<0>(*outcome));
    return std::get<1>(*outcome);
  }
  json save(const json& handle, const std::string& bytes) {
    const std::string token = begin(handle);
    chunk(token, bytes);
    return commit(token);
  }
  std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder()))
      if (entry.path().filename().string().starts_with(kTemporaryPrefix))
        names.push_back(entry.path().filename());
    return names;
  }

 private:
  int generation = 0;
};

#define NEED_MOUNT()                                                       \
  VELMIRA_NEED(mount->mounted(), "a FUSE mount of the tests' file system") \
      << ": " << mount->reason()

TEST_F(StorageSaveTest, AFolderFlushThatIsNotSupportedStillCommitsAndAnEioFails) {
  struct Case {
    int answer;
    bool succeeds;
  };
  for (const Case& c : {Case{EINVAL, true}, Case{EIO, false}}) {
    SCOPED_TRACE(c.answer);
    mountWith({"--fsyncdir=" + std::to_string(c.answer)});
    NEED_MOUNT();
    const fs::path file = folder() / "notes.txt";
    writeFile(file, "old");
    const json handle = handleOf(file);
    if (c.succeeds) {
      const json answer = save(handle, "new bytes");
      EXPECT_TRUE(answer.contains("nativeVersion")) << answer;
    } else {
      EXPECT_ANY_THROW(save(handle, "new bytes")) << "the rename may not be on the disk";
    }
    // Either way the rename came first.
    EXPECT_EQ(readFile(file), "new bytes");
    EXPECT_TRUE(temporaries().empty());

    // The small-file layer follows the same rule.
    const fs::path own = folder() / "own.json";
    if (c.succeeds) {
      EXPECT_NO_THROW(replaceFile(own, "{}"));
    } else {
      try {
        replaceFile(own, "{}");
        ADD_FAILURE() << "a folder flush failing with EIO was taken for success";
      } catch (const FileStepError& error) {
        EXPECT_EQ(error.step(), FileStep::flushFolder);
      }
    }
  }
}

TEST_F(StorageSaveTest, ASaveGoesOnWhereTheFileSystemHoldsNoModesAndKeepsExactBitsWhereItDoes) {
  const mode_t mask = ::umask(022);
  struct Case {
    int answer;  // what chmod answers; 0 passes it through
    bool succeeds;
  };
  for (const Case& c : {Case{ENOSYS, true}, Case{EOPNOTSUPP, true}, Case{EPERM, true},
                        Case{0, true}, Case{EACCES, false}}) {
    SCOPED_TRACE(c.answer);
    mountWith({"--chmod=" + std::to_string(c.answer)});
    NEED_MOUNT();
    const fs::path file = folder() / "stick.txt";
    writeFile(file, "old");
    const json handle = handleOf(file);
    // Group-writable: bits the umask would narrow.
    if (c.answer == 0) {
      ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    }
    if (c.succeeds) {
      EXPECT_TRUE(save(handle, "saved").contains("nativeVersion"));
      EXPECT_EQ(readFile(file), "saved");
      struct stat status {};
      ASSERT_EQ(::stat(file.c_str(), &status), 0);
      if (c.answer == 0) {
        EXPECT_EQ(status.st_mode & 0777, 0664u) << "the target's bits, exactly";
      }
    } else {
      try {
        begin(handle);
        ADD_FAILURE() << "begin-write answered although the mode could not be set";
      } catch (const DesktopError&) {
      }
      EXPECT_EQ(readFile(file), "old");
    }
    EXPECT_TRUE(temporaries().empty());
  }
  ::umask(mask);
}

// Sleeps to the start of the next wall-clock second, so that what follows shares one second.
void startOfASecond() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000 - now.tv_nsec + 20'000'000));
}

TEST_F(StorageSaveTest, WholeSecondTimesStillShowASameSizeRewriteDuringTheSave) {
  mountWith({"--whole-seconds"});
  NEED_MOUNT();
  const fs::path file = folder() / "draft.txt";
  writeFile(file, "first");
  const json handle = handleOf(file);

  startOfASecond();
  writeFile(file, "older");
  const std::string token = begin(handle);
  chunk(token, "saved");
  writeFile(file, "other");  // another program, same size, same inode, same second
  try {
    commit(token);
    ADD_FAILURE() << "the other program's bytes were overwritten";
  } catch (const DesktopError& error) {
    EXPECT_EQ(error.message(), SaveMessage::ChangedWhileSaved);
  }
  EXPECT_EQ(readFile(file), "other");

  // Nothing changed under these: saves in quick succession all commit.
  startOfASecond();
  writeFile(file, "fresh");
  for (const char* bytes : {"one..", "two..", "three"}) {
    EXPECT_TRUE(save(handle, bytes).contains("nativeVersion"));
    EXPECT_EQ(readFile(file), bytes);
  }
  EXPECT_TRUE(temporaries().empty());
}

// Too large to read twice: the save waits for the file system's clock to leave the target's
// second before it takes the target's identity, so a rewrite after that shows in its times.
TEST_F(StorageSaveTest, WholeSecondTimesShowALargeSameSizeRewriteDuringTheSave) {
  mountWith({"--whole-seconds"});
  NEED_MOUNT();
  const fs::path file = folder() / "large.bin";
  const std::string older(2 << 20, 'o');
  const std::string other(2 << 20, 'x');
  writeFile(file, "first");
  const json handle = handleOf(file);

  startOfASecond();
  writeFile(file, older);
  const std::string token = begin(handle);
  chunk(token, "saved");
  writeFile(file, other);  // another program, same size, same inode, maybe the same second
  try {
    commit(token);
    ADD_FAILURE() << "the other program's bytes were overwritten";
  } catch (const DesktopError& error) {
    EXPECT_EQ(error.message(), SaveMessage::ChangedWhileSaved);
  }
  EXPECT_TRUE(readFile(file) == other);
  EXPECT_TRUE(temporaries().empty());
}

// Sets the modification time of `file` back to an old whole second, as a copy that keeps the
// original's time does: its change time still moves to now.
void setModificationTimeBack(const fs::path& file) {
  const timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// A target whose modification time was set back but which changed in the save's second (its
// change time says so) is still compared by content: a same-size rewrite that sets the time
// back again is seen.
TEST_F(StorageSaveTest, WholeSecondTimesStillShowARewriteWhoseModificationTimeWasSetBack) {
  mountWith({"--whole-seconds"});
  NEED_MOUNT();
  const fs::path file = folder() / "draft.txt";
  writeFile(file, "first");
  const json handle = handleOf(file);

  startOfASecond();
  writeFile(file, "older");
  setModificationTimeBack(file);
  const std::string token = begin(handle);
  chunk(token, "saved");
  writeFile(file, "other");  // another program, same size, same inode, same times
  setModificationTimeBack(file);
  try {
    commit(token);
    ADD_FAILURE() << "the other program's bytes were overwritten";
  } catch (const DesktopError& error) {
    EXPECT_EQ(error.message(), SaveMessage::ChangedWhileSaved);
  }
  EXPECT_EQ(readFile(file), "other");
}

}  // namespace
}  // namespace velmira

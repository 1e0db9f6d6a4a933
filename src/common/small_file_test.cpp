/*
 * Tests the small-file layer against one fixture folder that holds a four-byte file, an empty
 * file, a folder, a link to the four-byte file and a FIFO that nothing has opened. Reading cases
 * check each CappedRead status, and each failure is checked through FileStepError's step() and
 * errno value. Replacement cases check that the mode comes out exact whatever the umask, that a
 * link at the target is replaced, and that a failed replacement keeps the target and leaves no
 * dot-named entry behind. Creation, appending, offset reads, copying and the cap boundary of
 * readAtMost are checked the same way.
 */
#include "common/small_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/as_user.h"
#include "testing/prerequisites.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// lstat reports a link's own mode rather than its target's; masking with 07777 keeps the
// permission, setuid, setgid and sticky bits and drops the file type.
mode_t permissionsOf(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
  return info.st_mode & 07777;
}

// Sets the umask for one scope.
class Umask {
 public:
  // ::umask returns the mask it replaces, and the destructor puts that back, so the change lasts
  // only for this scope (though it is process-wide while held).
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

class SmallFileTest : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture; the FIFO is made but never opened, so any blocking open of it
  // would wait forever.
  SmallFileTest() {
    writeFile(dir / "four", "four");
    writeFile(dir / "empty", "");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "four", dir / "link");
    EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  }
  TempDir dir;
};

// Nothing here blocks: the FIFO has no writer, and an open that waited for one would hang.
TEST_F(SmallFileTest, ReadsRegularFilesOnlyAndNeverPastTheCap) {
  using Status = CappedRead::Status;
  // Limit 3 on the four-byte file gives tooLarge with no bytes, while limit 0 on the empty file is
  // a read, because only more than `limit` bytes is over the cap. The FIFO stays notRegular even
  // with follow, since following concerns links only.
  const struct {
    const char* name;
    std::size_t limit;
    FinalLink link;
    Status status;
    const char* bytes;
  } cases[] = {
      {"four", 4, FinalLink::refuse, Status::read, "four"},
      {"four", 3, FinalLink::refuse, Status::tooLarge, ""},
      {"empty", 0, FinalLink::refuse, Status::read, ""},
      {"missing", 4, FinalLink::refuse, Status::absent, ""},
      {"link", 4, FinalLink::refuse, Status::notRegular, ""},
      {"link", 4, FinalLink::follow, Status::read, "four"},
      {"folder", 4, FinalLink::refuse, Status::notRegular, ""},
      {"fifo", 4, FinalLink::refuse, Status::notRegular, ""},
      {"fifo", 4, FinalLink::follow, Status::notRegular, ""},
  };
  for (const auto& c : cases) {
    const CappedRead read = readRegularFile(dir / c.name, c.limit, c.link);
    EXPECT_EQ(read.status, c.status) << c.name << " " << c.limit;
    EXPECT_EQ(read.bytes, c.bytes) << c.name << " " << c.limit;
  }
  // A path through a regular file fails with ENOTDIR, which is neither ENOENT nor ELOOP, so it
  // throws instead of answering absent.
  EXPECT_THROW(readRegularFile(dir / "four/below", 4), FileStepError);  // ENOTDIR
}

TEST_F(SmallFileTest, WholeFileFailuresNameTheirStep) {
  EXPECT_EQ(readWholeRegularFile(dir / "four", 4), "four");
  EXPECT_EQ(readWholeRegularFile(dir / "missing", 4), std::nullopt);  // missing is no failure
  const struct {
    const char* name;
    std::size_t limit;
    FileStep step;
    int error;
  } cases[] = {
      {"link", 4, FileStep::open, ELOOP},
      {"fifo", 4, FileStep::examine, EINVAL}, {"folder", 4, FileStep::examine, EINVAL},
      {"four", 3, FileStep::read, EFBIG},
  };
  for (const auto& c : cases) {
    try {
      readWholeRegularFile(dir / c.name, c.limit);
      ADD_FAILURE() << c.name;
    } catch (const FileStepError& error) {
      EXPECT_EQ(error.step(), c.step) << c.name;
      EXPECT_EQ(error.code().value(), c.error) << c.name;
      // The message text must include the full path of the item.
      EXPECT_NE(std::string(error.what()).find((dir / c.name).string()), std::string::npos);
    }
  }
}

TEST_F(SmallFileTest, ReplacementGetsItsModeExactlyAndLeavesNoTemporary) {
  // 0277 turns a plain 0600 creation into 0400; replaceFile must still end at 0600, and at 0700
  // for the second call.
  const Umask mask(0277);  // would take the owner's write permission from a plain creation
  replaceFile(dir / "new", "fresh");
  EXPECT_EQ(readFile(dir / "new"), "fresh");
  EXPECT_EQ(permissionsOf(dir / "new"), 0600u);
  replaceFile(dir / "four", "replaced", 0700);
  EXPECT_EQ(readFile(dir / "four"), "replaced");
  EXPECT_EQ(permissionsOf(dir / "four"), 0700u);
  // A temporary left behind would show up as a dot-named entry in the folder.
  EXPECT_TRUE(testing::entriesStartingWith(dir.path(), ".").empty());
}

// A folder the user may write but not read (a drop box) still takes a replacement: only the
// flush of the folder needs it open, and that is skipped.
TEST_F(SmallFileTest, ReplacementInAFolderThatCannotBeReadSucceeds) {
  VELMIRA_NEED(testing::canSwitchUser(), "root (to act as a user who may not read the folder)");
  const fs::path dropBox = dir / "drop-box";
  fs::create_directory(dropBox);
  ASSERT_EQ(::chown(dropBox.c_str(), testing::kNobody, testing::kNobody), 0);
  // 0300 lets the folder's owner, nobody, write and search it but not list it; 0711 on the parent
  // lets that user pass through. The first call creates the note and the second renames over it.
  ASSERT_EQ(::chmod(dropBox.c_str(), 0300), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const int status = testing::runAsUser([&] {
    replaceFile(dropBox / "note", "first");
    replaceFile(dropBox / "note", "second");
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(dropBox / "note"), "second");
}

TEST_F(SmallFileTest, LinkAtTheTargetIsReplacedNotFollowed) {
  // The link entry itself becomes a regular file, while its old target keeps its four bytes.
  replaceFile(dir / "link", "own bytes");
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(readFile(dir / "link"), "own bytes");
  EXPECT_EQ(readFile(dir / "four"), "four");
}

TEST_F(SmallFileTest, FailedReplacementNamesItsStepAndKeepsTheTarget) {
  writeFile(dir / "folder/inside", "a folder that is not empty cannot be renamed over");
  const auto failure = [](auto replace) -> std::pair<FileStep, int> {
    try {
      replace();
    } catch (const FileStepError& error) {
      return {error.step(), error.code().value()};
    }
    // A call that does not throw yields {open, 0}, which matches none of the expected pairs, so
    // the check fails.
    return {FileStep::open, 0};
  };
  // A missing parent folder fails at the creation of the temporary, before any byte is written.
  EXPECT_EQ(failure([&] { replaceFile(dir / "absent/file", "x"); }),
            std::make_pair(FileStep::create, ENOENT));
  EXPECT_EQ(failure([&] { replaceFile(dir / "folder", "x"); }),
            std::make_pair(FileStep::rename, EISDIR));
  // The writer's own FileStepError reaches the caller unchanged after half the content is written,
  // and the target still reads "four".
  EXPECT_EQ(failure([&] {
              replaceFile(
                  dir / "four",
                  [](int temporary) {
                    writeAll(temporary, "half");
                    throw FileStepError(FileStep::read, EIO, "source");
                  },
                  0600);
            }),
            std::make_pair(FileStep::read, EIO));
  EXPECT_EQ(readFile(dir / "four"), "four");
  EXPECT_TRUE(testing::entriesStartingWith(dir.path(), ".").empty());
  EXPECT_TRUE(testing::entriesStartingWith(dir / "folder", ".").empty());
}

TEST_F(SmallFileTest, PrivateFilesAreNewAndOwnerOnlyWhateverTheUmask) {
  {
    const Umask mask(0);  // a plain creation would keep the requested bits as they stand
    const UniqueFd fd = createPrivateFile(dir / "private");
    EXPECT_TRUE(fd);
  }
  EXPECT_EQ(permissionsOf(dir / "private"), 0600u);
  {
    // O_RDWR lets pread read the bytes back through the same descriptor.
    const UniqueFd both = createPrivateFile(dir / "read back", O_RDWR);
    writeAll(both.get(), "kept");
    char back[4] = {};
    EXPECT_EQ(::pread(both.get(), back, sizeof back, 0), 4);
    EXPECT_EQ(std::string(back, 4), "kept");
  }
  // Every entry that already exists fails with EEXIST, including the link, because an exclusive
  // create does not follow it, and the FIFO.
  for (const char* taken : {"four", "link", "fifo", "private"}) {
    try {
      createPrivateFile(dir / taken);
      ADD_FAILURE() << taken;
    } catch (const FileStepError& error) {
      EXPECT_EQ(error.step(), FileStep::createFile) << taken;
      EXPECT_EQ(error.code().value(), EEXIST) << taken;
    }
  }
  EXPECT_EQ(readFile(dir / "four"), "four");
}

// As for reading, nothing here blocks: the FIFO has no reader.
TEST_F(SmallFileTest, AppendsToRegularFilesOnly) {
  // A missing file answers none rather than throwing.
  EXPECT_FALSE(openForAppending(dir / "missing"));
  {
    const auto fd = openForAppending(dir / "four");
    ASSERT_TRUE(fd);
    writeAll(fd->get(), "+");
  }
  EXPECT_EQ(readFile(dir / "four"), "four+");
  // With a reader held open, a non-blocking write open of the FIFO succeeds instead of failing
  // with ENXIO, so the rejection happens at the examine step.
  const UniqueFd reader(::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  const struct {
    const char* name;
    FileStep step;
    int error;
  } cases[] = {
      {"link", FileStep::open, ELOOP},
      {"folder", FileStep::open, EISDIR},
      {"fifo", FileStep::examine, EINVAL},  // with a reader the open succeeds
  };
  for (const auto& c : cases) {
    try {
      openForAppending(dir / c.name);
      ADD_FAILURE() << c.name;
    } catch (const FileStepError& error) {
      EXPECT_EQ(error.step(), c.step) << c.name;
      EXPECT_EQ(error.code().value(), c.error) << c.name;
    }
  }
  EXPECT_EQ(readFile(dir / "four"), "four+");
}

TEST_F(SmallFileTest, ReadsAtAnOffsetWithOneFailureRule) {
  const auto fd = openForReading(dir / "four");
  ASSERT_TRUE(fd);
  char bytes[8] = {};
  // Two bytes at offset 1 of "four" are "ou".
  EXPECT_EQ(readAt(fd->get(), bytes, 2, 1), 2u);
  EXPECT_EQ(std::string(bytes, 2), "ou");
  // From offset 2 only "ur" remains, so 2 of the 8 requested bytes come back; at offset 9, past
  // the end, the answer is 0 rather than an error.
  EXPECT_EQ(readAt(fd->get(), bytes, 8, 2), 2u);  // short only where the file ends
  EXPECT_EQ(readAt(fd->get(), bytes, 8, 9), 0u);
  EXPECT_EQ(::lseek(fd->get(), 0, SEEK_CUR), 0);  // the descriptor's offset is not moved
  EXPECT_EQ(readExactly(fd->get(), 3, 1), "our");
  // readAtMost starts at offset 0 no matter what was read before.
  EXPECT_EQ(readAtMost(fd->get(), 10), "four");

  // A file that ends early and a read the system refuses fail alike, each with its errno.
  const auto folder = openForReading(dir / "folder");
  ASSERT_TRUE(folder);
  const struct {
    int fd;
    std::size_t count;
    int error;
  } failures[] = {{fd->get(), 5, EIO}, {folder->get(), 1, EISDIR}};
  for (const auto& c : failures) {
    try {
      readExactly(c.fd, c.count, 0, dir / "x");
      ADD_FAILURE() << c.error;
    } catch (const FileStepError& error) {
      EXPECT_EQ(error.step(), FileStep::read);
      EXPECT_EQ(error.code().value(), c.error);
    }
  }
}

TEST_F(SmallFileTest, CopiesAFileAsANewDocumentOfTheUser) {
  // 0666 narrowed by 027 is 0640.
  const Umask mask(027);
  EXPECT_EQ(documentMode(), 0640u);
  // The size is 786449 bytes, not a whole multiple of 262144, and the single 'y' at offset 262144
  // makes bytes written at the wrong offset change the copy, which an all-'x' file would not show.
  std::string big(3 * 262144 + 17, 'x');
  big[262144] = 'y';
  writeFile(dir / "source", big);
  const auto source = openForReading(dir / "source");
  ASSERT_TRUE(source);
  replaceFile(
      dir / "copy", [&](int temporary) { copyContent(source->get(), temporary); }, documentMode());
  EXPECT_EQ(readFile(dir / "copy"), big);
  EXPECT_EQ(permissionsOf(dir / "copy"), 0640u);
}

// A cap that is a whole number of the reader's chunks: the file read up to it exactly is whole,
// and the same file grown past it (after it was opened) is reported over the cap.
TEST_F(SmallFileTest, ACapOfWholeChunksStillSeesAFileThatGrewPastIt) {
  // The two caps are 65536 and 196608 bytes, both whole multiples of 65536.
  for (const std::size_t limit : {std::size_t{65536}, std::size_t{3 * 65536}}) {
    const fs::path file = dir / ("grows-" + std::to_string(limit));
    writeFile(file, std::string(limit, 'a'));
    const auto fd = openForReading(file);
    ASSERT_TRUE(fd);
    EXPECT_EQ(readAtMost(fd->get(), limit), std::string(limit, 'a')) << limit;
    for (const std::size_t more : {std::size_t{1}, std::size_t{65536}}) {
      writeFile(file, std::string(limit + more, 'b'));  // the same file, rewritten in place
      // After growing by 1 or by 65536 bytes, readAtMost stops at limit + 1 bytes, and that one
      // extra byte is what reports the file as over the cap.
      EXPECT_EQ(readAtMost(fd->get(), limit), std::string(limit + 1, 'b')) << limit << "+" << more;
    }
  }
}

}  // namespace
}  // namespace velmira

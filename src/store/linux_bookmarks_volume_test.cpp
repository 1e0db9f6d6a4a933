// Bookmarks across remounts: a volume mounted again on another loop device (as a stick in
// another USB port) or at another mount point, another volume at the same mount point, and a
// file system without stable inode numbers (exFAT through FUSE).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/linux_bookmarks.h"
#include "testing/prerequisites.h"
#include "testing/store/atomic_save_test_support.h"
#include "testing/store/desktop_files_fixture.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::runProgram;

// Volume images on loop devices, mounted and attached for the life of the object.
class LoopVolumes {
 public:
  ~LoopVolumes() {
    for (auto point = mounted_.rbegin(); point != mounted_.rend(); ++point)
      runProgram({"umount", *point});
    for (const auto& device : attached_) runProgram({"losetup", "-d", device});
  }

  // Why volumes cannot be made here, or empty.
  static std::string missing(const std::vector<const char*>& programs) {
    if (::geteuid() != 0) return "root (to attach loop devices and mount them)";
    if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "loop devices";
    for (const char* program : programs)
      if (!testing::havePrograms({program})) return program;
    return "";
  }

  // A new image of `megabytes`, formatted by `format` (the image's path is appended).
  fs::path image(std::vector<std::string> format, int megabytes = 16) {
    const fs::path file = folder_ / ("volume" + std::to_string(images_++) + ".img");
    EXPECT_TRUE(runProgram({"truncate", "-s", std::to_string(megabytes) + "M", file}).exited(0));
    format.push_back(file);
    EXPECT_TRUE(runProgram(format).exited(0)) << format.front();
    return file;
  }
  // Attaches `image` to a free loop device (a new one while earlier ones stay attached).
  std::string attach(const fs::path& image) {
    const auto result = runProgram({"losetup", "--find", "--show", image});
    std::string device = result.output.substr(0, result.output.find('\n'));
    EXPECT_TRUE(result.exited(0) && device.starts_with("/dev/loop")) << result.output;
    attached_.push_back(device);
    return device;
  }
  // Runs `mount` (the device and the mount point appended) at `point`, made when missing.
  void mount(std::vector<std::string> command, const std::string& device, const fs::path& point) {
    fs::create_directories(point);
    command.push_back(device);
    command.push_back(point);
    ASSERT_TRUE(runProgram(command).exited(0)) << command.front() << " " << device;
    mounted_.push_back(point);
  }
  void unmount(const fs::path& point) {
    ASSERT_TRUE(runProgram({"umount", point}).exited(0)) << point;
    std::erase(mounted_, point);
  }
  fs::path path() const { return folder_.path(); }

 private:
  testing::TempDir folder_;
  int images_ = 0;
  std::vector<std::string> attached_;
  std::vector<fs::path> mounted_;
};

std::uint64_t deviceOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_dev;
}

TEST(BookmarkAcrossMounts, FollowsAnExt4VolumeToAnotherDeviceAndMountPointAndNoOtherFolder) {
  const std::string missing = LoopVolumes::missing({"losetup", "mkfs.ext4", "mount"});
  VELMIRA_NEED(missing.empty(), missing);
  LoopVolumes volumes;
  const auto stick = volumes.image({"mkfs.ext4", "-q", "-F"});
  const auto other = volumes.image({"mkfs.ext4", "-q", "-F"});
  const fs::path point = volumes.path() / "media" / "STICK";
  const std::vector<std::string> mount = {"mount", "-t", "ext4"};

  volumes.mount(mount, volumes.attach(stick), point);
  fs::create_directory(point / "library");
  const auto firstDevice = deviceOf(point / "library");
  LinuxBookmarks bookmarks;
  const auto bookmark = bookmarks.create(point / "library");
  ASSERT_TRUE(bookmark);
  volumes.unmount(point);

  // The same stick in another port: its first loop device stays taken, so the kernel gives
  // it another one.
  volumes.mount(mount, volumes.attach(stick), point);
  ASSERT_NE(deviceOf(point / "library"), firstDevice);
  auto resolved = bookmarks.resolve(*bookmark);
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(resolved->stale);
  EXPECT_EQ(resolved->path, point / "library");
  EXPECT_EQ(resolved->device, deviceOf(point / "library")) << "what the opener compares";
  volumes.unmount(point);

  // Mounted elsewhere (a second stick took its name), it is followed there; a new resolver
  // (a restart) finds it as well.
  const fs::path elsewhere = volumes.path() / "media" / "STICK1";
  volumes.mount(mount, volumes.attach(stick), elsewhere);
  resolved = LinuxBookmarks().resolve(*bookmark);
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(resolved->stale);
  EXPECT_EQ(resolved->path, elsewhere / "library");

  // Another folder put at the same path: ext4 keeps inode numbers, so it is not the one granted.
  // (The old one stays alive under another name, so the new one cannot reuse its inode.)
  fs::create_directory(elsewhere / "library.new");
  fs::rename(elsewhere / "library", elsewhere / "library.old");
  fs::rename(elsewhere / "library.new", elsewhere / "library");
  resolved = bookmarks.resolve(*bookmark);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->stale);
  fs::rename(elsewhere / "library", elsewhere / "library.new");
  fs::rename(elsewhere / "library.old", elsewhere / "library");
  volumes.unmount(elsewhere);

  // Another volume at the stick's mount point, with a folder of the same name.
  volumes.mount(mount, volumes.attach(other), point);
  fs::create_directory(point / "library");
  resolved = bookmarks.resolve(*bookmark);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->stale);
  volumes.unmount(point);

  // Nothing there: the stick is not plugged in.
  EXPECT_FALSE(bookmarks.resolve(*bookmark));
}

TEST(BookmarkAcrossMounts, FollowsAnExfatVolumeThroughFuseWithoutStableInodes) {
  const std::string missing = LoopVolumes::missing({"losetup", "mkfs.exfat", "mount.exfat-fuse"});
  VELMIRA_NEED(missing.empty(), missing);
  LoopVolumes volumes;
  const auto stick = volumes.image({"mkfs.exfat"});
  const auto other = volumes.image({"mkfs.exfat"});
  const fs::path point = volumes.path() / "media" / "EXFAT";
  const std::vector<std::string> mount = {"mount.exfat-fuse"};

  volumes.mount(mount, volumes.attach(stick), point);
  fs::create_directories(point / "photos" / "2026");
  LinuxBookmarks bookmarks;
  const auto bookmark = bookmarks.create(point / "photos" / "2026");
  ASSERT_TRUE(bookmark);
  const auto record = decodeBookmark(*bookmark);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pathInVolume, "/photos/2026");
  EXPECT_FALSE(record->inodesKept);
  volumes.unmount(point);

  for (int replug = 0; replug < 2; ++replug) {
    SCOPED_TRACE(replug);
    volumes.mount(mount, volumes.attach(stick), point);
    const auto resolved = bookmarks.resolve(*bookmark);
    ASSERT_TRUE(resolved);
    EXPECT_FALSE(resolved->stale);
    EXPECT_EQ(resolved->path, point / "photos" / "2026");
    EXPECT_EQ(resolved->device, deviceOf(point / "photos" / "2026"));
    volumes.unmount(point);
  }

  volumes.mount(mount, volumes.attach(other), point);
  fs::create_directories(point / "photos" / "2026");
  const auto resolved = bookmarks.resolve(*bookmark);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->stale) << "another stick at the same place";
}

class GrantOnAStickTest : public testing::DesktopFilesTest {};

TEST_F(GrantOnAStickTest, AGrantStillListsTheFolderAfterTheStickIsPluggedInAgain) {
  const std::string missing = LoopVolumes::missing({"losetup", "mkfs.exfat", "mount.exfat-fuse"});
  VELMIRA_NEED(missing.empty(), missing);
  LoopVolumes volumes;
  const auto stick = volumes.image({"mkfs.exfat"});
  const fs::path point = volumes.path() / "media" / "STICK";
  volumes.mount({"mount.exfat-fuse"}, volumes.attach(stick), point);
  fs::create_directory(point / "notes");
  testing::writeFile(point / "notes" / "a.md", "# a");
  const json root = grant(point / "notes");
  ASSERT_TRUE(root.is_object());
  volumes.unmount(point);

  volumes.mount({"mount.exfat-fuse"}, volumes.attach(stick), point);
  const json listed = perform("entries", {root});
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["name"], "a.md");
}

}  // namespace
}  // namespace velmira

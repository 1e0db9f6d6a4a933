// Bookmarks across remounts: a volume mounted again on another loop device (as a stick in
// another USB port) or at another mount point, another volume at the same mount point, a file
// system without stable inode numbers (exFAT through FUSE), a stick beside its copy, and
// another user's mounts that claim the volume.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/small_file.h"
#include "store/linux_bookmarks.h"
#include "testing/as_user.h"
#include "testing/listening_socket.h"
#include "testing/prerequisites.h"
#include "testing/store/answering_mount.h"
#include "testing/store/atomic_save_test_support.h"
#include "testing/store/desktop_files_fixture.h"
#include "testing/store/private_mounts.h"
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
    // Detached even while a failed test still holds something open there; a busy loop device
    // goes once its last mount does.
    for (auto point = mounted_.rbegin(); point != mounted_.rend(); ++point)
      runProgram({"umount", "-l", *point});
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
    // A FUSE driver may still be finishing its last request.
    bool done = false;
    for (int attempt = 0; attempt < 50 && !done; ++attempt) {
      done = runProgram({"umount", point}).exited(0);
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(done) << point;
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
  for (const char* name : {"a", "b", "c"}) fs::create_directory(point / name);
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
    // The driver numbers items in the order they are first looked up: others first, and the
    // granted folder's inode is another one than it was.
    if (replug == 1)
      for (const char* name : {"a", "b", "c"}) deviceOf(point / name);
    const auto resolved = bookmarks.resolve(*bookmark);
    ASSERT_TRUE(resolved);
    EXPECT_FALSE(resolved->stale);
    EXPECT_EQ(resolved->path, point / "photos" / "2026");
    EXPECT_EQ(resolved->device, deviceOf(point / "photos" / "2026"));
    volumes.unmount(point);
  }

  // At another mount point: found there.
  const fs::path elsewhere = volumes.path() / "media" / "EXFAT1";
  volumes.mount(mount, volumes.attach(stick), elsewhere);
  auto resolved = bookmarks.resolve(*bookmark);
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(resolved->stale);
  EXPECT_EQ(resolved->path, elsewhere / "photos" / "2026");
  volumes.unmount(elsewhere);

  volumes.mount(mount, volumes.attach(other), point);
  fs::create_directories(point / "photos" / "2026");
  resolved = bookmarks.resolve(*bookmark);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->stale) << "another stick at the same place";
}

TEST(BookmarkAcrossMounts, AStickBesideItsCopyIsFollowedOnlyWhereItWasNeverToTheCopy) {
  const std::string missing = LoopVolumes::missing({"losetup", "mkfs.ext4", "mount"});
  VELMIRA_NEED(missing.empty(), missing);
  LoopVolumes volumes;
  const auto stick = volumes.image({"mkfs.ext4", "-q", "-F"});
  const fs::path point = volumes.path() / "media" / "STICK";
  const fs::path copyPoint = volumes.path() / "backup" / "COPY";
  const std::vector<std::string> mount = {"mount", "-t", "ext4"};
  volumes.mount(mount, volumes.attach(stick), point);
  fs::create_directory(point / "library");
  volumes.unmount(point);
  // A dd copy (a backup, a snapshot): the same UUID, the same inode numbers.
  const fs::path copy = volumes.path() / "copy.img";
  fs::copy_file(stick, copy);
  volumes.mount(mount, volumes.attach(copy), copyPoint);
  volumes.mount(mount, volumes.attach(stick), point);

  LinuxBookmarks bookmarks;
  const auto bookmark = bookmarks.create(point / "library");
  ASSERT_TRUE(bookmark);
  auto resolved = bookmarks.resolve(*bookmark);
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(resolved->stale);
  EXPECT_EQ(resolved->path, point / "library") << "where it was, beside its copy";

  // Unplugged: the copy is the only volume with the UUID, and was mounted beside the stick.
  volumes.unmount(point);
  resolved = bookmarks.resolve(*bookmark);
  EXPECT_TRUE(!resolved || resolved->stale) << resolved->path;

  // Back at another mount point: two volumes carry the UUID, for a new resolver too.
  const fs::path elsewhere = volumes.path() / "media" / "STICK1";
  volumes.mount(mount, volumes.attach(stick), elsewhere);
  LinuxBookmarks restarted;
  for (LinuxBookmarks* resolver : {&bookmarks, &restarted}) {
    resolved = resolver->resolve(*bookmark);
    ASSERT_TRUE(resolved);
    EXPECT_TRUE(resolved->stale) << resolved->path;
  }

  // The copy gone, a new resolver (a restart) follows the stick, the only one left; one that
  // has seen the two side by side asks again.
  volumes.unmount(copyPoint);
  resolved = LinuxBookmarks().resolve(*bookmark);
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(resolved->stale);
  EXPECT_EQ(resolved->path, elsewhere / "library");
  resolved = bookmarks.resolve(*bookmark);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->stale);
}

TEST(BookmarkAcrossMounts, AMountTableThatCannotBeReadIsAnErrorNeverAnEmptyTable) {
  const std::string missing = LoopVolumes::missing({"losetup", "mkfs.ext4", "mount"});
  VELMIRA_NEED(missing.empty(), missing);
  LoopVolumes volumes;
  const fs::path point = volumes.path() / "media" / "STICK";
  volumes.mount({"mount", "-t", "ext4"}, volumes.attach(volumes.image({"mkfs.ext4", "-q", "-F"})),
                point);
  fs::create_directory(point / "library");
  const auto bookmark = LinuxBookmarks().create(point / "library");
  ASSERT_TRUE(bookmark);
  ASSERT_FALSE(decodeBookmark(*bookmark)->volume.empty());
  // An empty table would make the stick look unplugged and its grant stale.
  testing::TempDir tables;
  testing::writeFile(tables / "empty", "");
  fs::create_directory(tables / "folder");
  for (const char* table : {"empty", "folder", "absent"}) {
    SCOPED_TRACE(table);
    EXPECT_THROW(LinuxBookmarks(tables / table).resolve(*bookmark), FileStepError);
    EXPECT_THROW(LinuxBookmarks(tables / table).create(point / "library"), FileStepError);
  }
  const auto resolved = LinuxBookmarks().resolve(*bookmark);
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(resolved->stale);
}

TEST(BookmarkAcrossMounts, AStaleGrantsSearchNeverWaitsOnAnotherMount) {
  const std::string missing = LoopVolumes::missing({"losetup", "mkfs.ext4", "mount"});
  VELMIRA_NEED(missing.empty(), missing);
  LoopVolumes volumes;
  const fs::path point = volumes.path() / "media" / "STICK";
  volumes.mount({"mount", "-t", "ext4"}, volumes.attach(volumes.image({"mkfs.ext4", "-q", "-F"})),
                point);
  fs::create_directory(point / "library");
  const auto bookmark = LinuxBookmarks().create(point / "library");
  ASSERT_TRUE(bookmark);
  volumes.unmount(point);  // unplugged

  // A FUSE mount that names a device (another stick's) and whose server stops answering.
  const std::string device = volumes.attach(volumes.image({"mkfs.ext4", "-q", "-F"}));
  fs::create_directories(volumes.path() / "backing" / "library");
  fs::create_directory(volumes.path() / "hung");
  testing::AnsweringMount hung(volumes.path() / "backing", volumes.path() / "hung",
                               {"--fsname=" + device});
  ASSERT_TRUE(hung.mounted()) << hung.reason();
  ASSERT_EQ(::kill(hung.server(), SIGSTOP), 0);
  auto pending = std::async(std::launch::async,
                            [&] { return LinuxBookmarks().resolve(*bookmark).has_value(); });
  const bool answered = pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  ::kill(hung.server(), SIGCONT);
  EXPECT_TRUE(answered) << "the resolution waited on the stopped mount";
  EXPECT_FALSE(pending.get()) << "nothing is at the grant's path";
}

// Mounts made by or for another user in a mount namespace of the test's own, where every user
// may use FUSE with allow_other, as on a machine whose administrator allowed it.
class OtherUsersMounts : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing =
        LoopVolumes::missing({"losetup", "mkfs.exfat", "mount.exfat-fuse", "setpriv"});
    VELMIRA_NEED(missing.empty(), missing);
    VELMIRA_NEED(namespace_.entered() && namespace_.openFuseToEveryone(),
                 "a mount namespace of the test's own");
    volumes_.emplace();
    fs::permissions(volumes_->path(), fs::perms(0755));
  }
  static void give(const fs::path& item, unsigned user) {
    ASSERT_EQ(::chown(item.c_str(), user, user), 0) << item;
  }
  // A folder of `user`'s own.
  fs::path folderOf(const std::string& name, unsigned user) {
    const fs::path folder = volumes_->path() / name;
    fs::create_directories(folder);
    give(folder, user);
    return folder;
  }

  testing::PrivateMounts namespace_;  // outlives the mounts
  std::optional<LoopVolumes> volumes_;
};

TEST_F(OtherUsersMounts, AMountThatClaimsTheVolumeIsNeverItUnlessTheUserOwnsWhatItServes) {
  LoopVolumes& volumes = *volumes_;
  const auto stick = volumes.image({"mkfs.exfat"});
  const fs::path point = volumes.path() / "media" / "STICK";
  volumes.mount({"mount.exfat-fuse"}, volumes.attach(stick), point);
  fs::create_directory(point / "library");
  LinuxBookmarks bookmarks;
  const auto bookmark = bookmarks.create(point / "library");
  ASSERT_TRUE(bookmark);
  volumes.unmount(point);  // unplugged

  // UUIDs are public (/dev/disk/by-uuid): an image carrying the stick's is easily made.
  const unsigned other = testing::kNobody;
  const fs::path theirImage = folderOf("theirs", other) / "claim.img";
  const fs::path usersImage = volumes.path() / "claim.img";
  fs::copy_file(stick, theirImage);
  fs::copy_file(stick, usersImage);
  give(theirImage, other);
  struct Case {
    const char* what;
    std::optional<unsigned> mountedBy;
    fs::path image;
    unsigned folderOwner;
  } cases[] = {
      {"another user's mount naming their image", other, theirImage, other},
      {"another user's mount naming the user's image", other, usersImage, ::geteuid()},
      {"the user's mount of another user's image", std::nullopt, theirImage, ::geteuid()},
      {"the user's mount of another user's folder", std::nullopt, usersImage, other},
  };
  int index = 0;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    const fs::path backing = folderOf("backing" + std::to_string(index), other);
    fs::create_directory(backing / "library");
    give(backing / "library", each.folderOwner);
    const fs::path mounted = folderOf("mnt" + std::to_string(index++), other);
    testing::AnsweringMount claim(
        backing, mounted, {"--fsname=" + each.image.string(), "--allow-other"}, each.mountedBy);
    ASSERT_TRUE(claim.mounted()) << claim.reason();
    LinuxBookmarks restarted;
    for (LinuxBookmarks* resolver : {&bookmarks, &restarted}) {
      const auto resolved = resolver->resolve(*bookmark);
      EXPECT_TRUE(!resolved || resolved->stale) << resolved->path;
    }
  }

  {
    SCOPED_TRACE("the user's mount of a loop device reading another user's image");
    const fs::path mounted = volumes.path() / "mnt-loop";
    volumes.mount({"mount.exfat-fuse"}, volumes.attach(theirImage), mounted);
    const auto resolved = LinuxBookmarks().resolve(*bookmark);
    EXPECT_TRUE(!resolved || resolved->stale) << resolved->path;
    volumes.unmount(mounted);
  }

  // The user's own mount of the user's own image and folder is the volume (the stick read
  // through another driver).
  const fs::path backing = folderOf("backing-own", ::geteuid());
  fs::create_directory(backing / "library");
  testing::AnsweringMount own(backing, folderOf("mnt-own", ::geteuid()),
                              {"--fsname=" + usersImage.string()});
  ASSERT_TRUE(own.mounted()) << own.reason();
  const auto resolved = LinuxBookmarks().resolve(*bookmark);
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(resolved->stale);
  EXPECT_EQ(resolved->path, own.path() / "library");
}

// A FUSE driver mounting a disk image directly (ntfs-3g on an image file: no loop device, so
// the mount has no device number of its own and names the image) reads the image's UUID: the
// grant follows the image to another path and mount point, and another image at the same
// place is another volume.
TEST(BookmarkAcrossMounts, AnImageAFuseDriverMountsDirectlyIsKnownByItsUuid) {
  const std::string missing = LoopVolumes::missing({"mkntfs", "ntfslabel", "ntfs-3g"});
  VELMIRA_NEED(missing.empty(), missing);
  testing::PrivateMounts ns;  // no other program's mount watching keeps the mounts busy
  VELMIRA_NEED(ns.entered(), "a mount namespace of the test's own");
  LoopVolumes volumes;
  const std::vector<std::string> format = {"mkntfs", "-F", "-Q", "-q"};
  const auto first = volumes.image(format);
  const auto second = volumes.image(format);
  // mkntfs takes the serial from the clock: two images of one second would share it.
  ASSERT_TRUE(runProgram({"ntfslabel", "--new-serial=1122334455667788", second}).exited(0));
  const fs::path image = volumes.path() / "images" / "disk.img";
  fs::create_directories(image.parent_path());
  fs::rename(first, image);
  const fs::path point = volumes.path() / "mnt";
  const fs::path elsewhere = volumes.path() / "mnt2";
  const std::vector<std::string> mount = {"ntfs-3g"};

  volumes.mount(mount, image, point);
  fs::create_directory(point / "library");
  LinuxBookmarks bookmarks;
  const auto bookmark = bookmarks.create(point / "library");
  ASSERT_TRUE(bookmark);
  const auto record = decodeBookmark(*bookmark);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->volume.starts_with("UUID=")) << record->volume;
  volumes.unmount(point);
  volumes.mount(mount, image, point);
  auto resolved = bookmarks.resolve(*bookmark);
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(resolved->stale) << "mounted again";
  EXPECT_EQ(resolved->path, point / "library");
  volumes.unmount(point);

  // The image moved, mounted elsewhere.
  const fs::path moved = image.parent_path() / "moved.img";
  fs::rename(image, moved);
  volumes.mount(mount, moved, elsewhere);
  resolved = bookmarks.resolve(*bookmark);
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(resolved->stale) << "moved";
  EXPECT_EQ(resolved->path, elsewhere / "library");
  volumes.unmount(elsewhere);

  // Another image put where the first was.
  fs::rename(second, image);
  volumes.mount(mount, image, point);
  fs::create_directory(point / "library");
  resolved = bookmarks.resolve(*bookmark);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->stale) << "another volume at the same place";
}

// An sshd of the test's own on a free loopback port, with its own host key and configuration,
// admitting the running user with a key of the test's own; stopped with the object.
class LoopbackSshd {
 public:
  explicit LoopbackSshd(const fs::path& folder) : folder_(folder) {
    for (const char* key : {"host_key", "client_key"})
      if (!runProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", folder / key})
               .exited(0))
        return;
    fs::copy_file(folder / "client_key.pub", folder / "authorized_keys");
    {
      const UniqueFd probe = testing::listenLoopback();
      port_ = testing::boundPort(probe.get());
    }
    testing::writeFile(folder / "sshd_config",
                       "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                           (folder / "host_key").string() + "\nAuthorizedKeysFile " +
                           (folder / "authorized_keys").string() +
                           "\nPidFile none\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                           "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                           "Subsystem sftp internal-sftp\nLogLevel ERROR\n");
    std::string config = (folder / "sshd_config").string();
    char program[] = "/usr/sbin/sshd";
    char foreground[] = "-D";
    char toStderr[] = "-e";
    char file[] = "-f";
    char* argv[] = {program, foreground, toStderr, file, config.data(), nullptr};
    if (::posix_spawn(&server_, program, nullptr, nullptr, argv, environ) != 0) server_ = -1;
    // Ready once it accepts a connection.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server_ > 0 && std::chrono::steady_clock::now() < deadline) {
      const UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port_);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~LoopbackSshd() {
    if (server_ <= 0) return;
    ::kill(server_, SIGTERM);
    int status = 0;
    ::waitpid(server_, &status, 0);
  }
  LoopbackSshd(const LoopbackSshd&) = delete;
  LoopbackSshd& operator=(const LoopbackSshd&) = delete;

  bool ready() const { return ready_; }
  // sshfs's words before the source and the mount point.
  std::vector<std::string> sshfs() const {
    return {"sshfs", "-F", "/dev/null", "-o",
            "port=" + std::to_string(port_) + ",IdentityFile=" + (folder_ / "client_key").string() +
                ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes"};
  }

 private:
  fs::path folder_;
  std::uint16_t port_ = 0;
  pid_t server_ = -1;
  bool ready_ = false;
};

TEST(BookmarkOfASource, AnSshfsGrantHoldsAcrossARemountOfItsSourceAndNoOther) {
  const std::string missing = LoopVolumes::missing({"sshfs", "ssh-keygen", "/usr/sbin/sshd"});
  VELMIRA_NEED(missing.empty(), missing);
  testing::PrivateMounts ns;
  VELMIRA_NEED(ns.entered(), "a mount namespace of the test's own");
  // sshd wants its privilege separation folder, which only its service makes.
  if (!fs::exists("/run/sshd")) {
    ASSERT_TRUE(testing::PrivateMounts::emptyTmpfs("/run"));
    fs::create_directory("/run/sshd");
  }
  testing::TempDir keys;
  LoopbackSshd server(keys.path());
  ASSERT_TRUE(server.ready());
  LoopVolumes volumes;
  const fs::path remote = volumes.path() / "remote";
  for (const char* share : {"one", "two"}) fs::create_directories(remote / share / "library");
  const std::string user = ::getpwuid(::geteuid())->pw_name;
  const auto source = [&](const char* share) {
    return user + "@127.0.0.1:" + (remote / share).string();
  };
  const fs::path point = volumes.path() / "mnt";
  const fs::path elsewhere = volumes.path() / "mnt2";

  volumes.mount(server.sshfs(), source("one"), point);
  LinuxBookmarks bookmarks;
  const auto bookmark = bookmarks.create(point / "library");
  ASSERT_TRUE(bookmark);
  const auto record = decodeBookmark(*bookmark);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->volume, "SOURCE=fuse.sshfs " + source("one"));
  volumes.unmount(point);

  volumes.mount(server.sshfs(), source("one"), point);
  auto resolved = bookmarks.resolve(*bookmark);
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(resolved->stale) << "reconnected";
  EXPECT_EQ(resolved->path, point / "library");
  EXPECT_EQ(resolved->device, deviceOf(point / "library"));
  volumes.unmount(point);

  volumes.mount(server.sshfs(), source("one"), elsewhere);
  resolved = LinuxBookmarks().resolve(*bookmark);
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(resolved->stale) << "mounted elsewhere";
  EXPECT_EQ(resolved->path, elsewhere / "library");
  volumes.unmount(elsewhere);

  volumes.mount(server.sshfs(), source("two"), point);
  resolved = bookmarks.resolve(*bookmark);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->stale) << "another source at the same place";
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

TEST_F(GrantOnAStickTest, AGrantWhoseStickIsGoneNeverListsOrWritesItsCopy) {
  const std::string missing = LoopVolumes::missing({"losetup", "mkfs.ext4", "mount"});
  VELMIRA_NEED(missing.empty(), missing);
  LoopVolumes volumes;
  const auto stick = volumes.image({"mkfs.ext4", "-q", "-F"});
  const fs::path point = volumes.path() / "media" / "STICK";
  const fs::path copyPoint = volumes.path() / "backup" / "COPY";
  const std::vector<std::string> mount = {"mount", "-t", "ext4"};
  volumes.mount(mount, volumes.attach(stick), point);
  fs::create_directory(point / "notes");
  testing::writeFile(point / "notes" / "a.md", "# a");
  volumes.unmount(point);
  const fs::path copy = volumes.path() / "copy.img";
  fs::copy_file(stick, copy);
  volumes.mount(mount, volumes.attach(copy), copyPoint);
  volumes.mount(mount, volumes.attach(stick), point);
  const json root = grant(point / "notes");
  ASSERT_TRUE(root.is_object());
  ASSERT_EQ(perform("entries", {root}).size(), 1u);

  volumes.unmount(point);
  const json file = testing::below(root, {"a.md"}, "file");
  EXPECT_EQ(failure("entries", {root}),
            testing::named(ErrorName::NotAllowedError, FileMessage::SelectAgain));
  EXPECT_EQ(failure("begin-write", {file}),
            testing::named(ErrorName::NotAllowedError, FileMessage::SelectAgain));
  EXPECT_EQ(testing::readFile(copyPoint / "notes" / "a.md"), "# a");
}

}  // namespace
}  // namespace velmira

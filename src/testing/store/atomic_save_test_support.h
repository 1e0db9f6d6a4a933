// Helpers for the save tests: running a program without a shell, and a loop-mounted XFS with
// copy-on-write clones (reflink) for the clone path.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/codex_peers.h"
#include "testing/prerequisites.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace velmira::testing {

// Bytes that differ from position to position, so a misplaced range shows.
inline std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

struct ProgramResult {
  int status = -1;     // wait status
  std::string output;  // standard output
  bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  // strace re-raises the signal that killed its tracee.
  bool killed() const {
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) || exited(128 + SIGKILL);
  }
};

// Runs `argv` (looked up on PATH), its standard error to /dev/null, and waits for it.
inline ProgramResult runProgram(const std::vector<std::string>& argv) {
  ProgramResult result;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned == 0) {
    char buffer[65536];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
      result.output.append(buffer, n);
    ::waitpid(pid, &result.status, 0);
  }
  ::close(out[0]);
  return result;
}

inline bool havePrograms(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (!runProgram({"sh", "-c", std::string("command -v ") + name}).exited(0)) return false;
  return true;
}

// An XFS file system with reflink on a sparse image file, mounted for the life of the object.
// Needs root, mkfs.xfs and loop devices; `reason()` says what was missing when it is not mounted.
class ReflinkVolume {
 public:
  ReflinkVolume() {
    if (::geteuid() != 0) {
      reason_ = "mounting a loop XFS needs root";
      return;
    }
    if (!havePrograms({"mkfs.xfs", "mount", "umount"})) {
      reason_ = "mkfs.xfs or mount is not installed";
      programsMissing_ = true;
      return;
    }
    const auto image = (folder_ / "xfs.img").string();
    mount_ = folder_ / "mnt";
    std::filesystem::create_directory(mount_);
    // 300 MiB is the smallest XFS that current mkfs.xfs makes; the image stays sparse.
    if (!runProgram({"truncate", "-s", "320M", image}).exited(0) ||
        !runProgram({"mkfs.xfs", "-q", "-m", "reflink=1", image}).exited(0)) {
      reason_ = "mkfs.xfs could not make a reflink file system";
      return;
    }
    if (!runProgram({"mount", "-o", "loop", image, mount_.string()}).exited(0)) {
      reason_ = "the loop device could not be mounted (no loop devices or no mount permission)";
      return;
    }
    mounted_ = true;
  }
  ~ReflinkVolume() {
    if (mounted_) runProgram({"umount", mount_.string()});
  }
  ReflinkVolume(const ReflinkVolume&) = delete;
  ReflinkVolume& operator=(const ReflinkVolume&) = delete;

  bool mounted() const { return mounted_; }
  // Not mounted because a program it needs is not installed (rather than for want of root or
  // loop devices).
  bool programsMissing() const { return programsMissing_; }
  const std::string& reason() const { return reason_; }
  const std::filesystem::path& path() const { return mount_; }

 private:
  TempDir folder_;
  std::filesystem::path mount_;
  bool mounted_ = false;
  bool programsMissing_ = false;
  std::string reason_;
};

// One ReflinkVolume for a test suite and a fresh folder on it for each test, for the fixtures
// of the clone path: start() in SetUpTestSuite, stop() in TearDownTestSuite, enter() in SetUp.
class SuiteReflinkVolume {
 public:
  void start() { volume_ = std::make_unique<ReflinkVolume>(); }
  void stop() { volume_.reset(); }
  // Ends the test as a missing peer (mkfs.xfs) or prerequisite (root, loop devices) when there
  // is no volume; else makes `folder`, named after the running test, on the volume.
  void enter(std::filesystem::path& folder) const {
    if (volume_->programsMissing()) VELMIRA_MISSING_PEER() << volume_->reason();
    VELMIRA_NEED(volume_->mounted(), "a reflink file system") << ": " << volume_->reason();
    folder = volume_->path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directory(folder);
  }

 private:
  std::unique_ptr<ReflinkVolume> volume_;
};

}  // namespace velmira::testing

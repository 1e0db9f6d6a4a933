// Resolving a grant on a volume (an ext4 image on a loop device) while the mount table holds 0
// or 500 more mounts (bind mounts of another volume that holds a folder of the same path):
//
// - StaleGrant: the first resolution of a grant whose volume is unplugged, by a new resolver
//   (a start), which searches the table for the volume elsewhere. Its floor is reading the
//   mount table once, which no answer can skip.
// - AfterMountChange: the first resolution of a grant at its place after an unrelated mount
//   came or went. Its floor is the same table read and the statx that finds the path's mount.
//
// Needs root (loop devices); everything is mounted in a mount namespace of its own, under
// $VELMIRA_BENCH_DIR (default: the temporary folder).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/small_file.h"
#include "store/linux_bookmarks.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace velmira;

bool run(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int status = 0;
  const bool spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  return spawned && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The volumes and mounts of the whole run.
class Volumes {
 public:
  bool make() {
    for (const char* name : {"gone.img", "stick.img", "other.img"})
      if (!run({"truncate", "-s", "16M", folder_.path() / name}) ||
          !run({"mkfs.ext4", "-q", "-F", folder_.path() / name}))
        return false;
    fs::create_directories(stick());
    fs::create_directories(other());
    fs::create_directories(changing());
    if (!mountImage("gone.img", stick())) return false;
    fs::create_directory(stick() / "library");
    // Made and unplugged for good: another folder stands at its path now.
    stale_ = LinuxBookmarks().create(stick() / "library");
    if (!stale_ || ::umount2(stick().c_str(), 0) != 0) return false;
    fs::create_directory(stick() / "library");
    // Another stick, for the grant that resolves where it is.
    fs::create_directories(folder_.path() / "media" / "STICK1");
    if (!mountImage("stick.img", folder_.path() / "media" / "STICK1")) return false;
    fs::create_directory(presentPath());
    present_ = LinuxBookmarks().create(folder_.path() / "media" / "STICK1" / "library");
    if (!present_ || !mountImage("other.img", other())) return false;
    fs::create_directory(other() / "library");
    return true;
  }
  ~Volumes() {
    binds(0);
    if (changed_) changeTable();
    for (const fs::path& point : {folder_.path() / "media" / "STICK1", other()})
      ::umount2(point.c_str(), MNT_DETACH);
  }

  // Exactly `count` bind mounts of the other volume.
  void binds(int count) {
    for (; bound_ < count; ++bound_) {
      const fs::path point = folder_.path() / ("bind" + std::to_string(bound_));
      fs::create_directories(point);
      if (::mount(other().c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) std::abort();
    }
    for (; bound_ > count; --bound_) {
      const fs::path point = folder_.path() / ("bind" + std::to_string(bound_ - 1));
      ::umount2(point.c_str(), MNT_DETACH);
    }
  }
  // An unrelated mount comes or goes.
  void changeTable() {
    if (changed_ ? ::umount2(changing().c_str(), 0) != 0
                 : ::mount("tmpfs", changing().c_str(), "tmpfs", 0, nullptr) != 0)
      std::abort();
    changed_ = !changed_;
  }
  const std::string& stale() const { return *stale_; }
  const std::string& present() const { return *present_; }
  fs::path presentPath() const { return folder_.path() / "media" / "STICK1" / "library"; }

 private:
  bool mountImage(const char* image, const fs::path& point) {
    return run({"mount", "-o", "loop", folder_.path() / image, point});
  }
  fs::path stick() const { return folder_.path() / "media" / "STICK"; }
  fs::path other() const { return folder_.path() / "other"; }
  fs::path changing() const { return folder_.path() / "changing"; }

  bench::BenchFolder folder_;
  std::optional<std::string> stale_;
  std::optional<std::string> present_;
  int bound_ = 0;
  bool changed_ = false;
};

Volumes* volumes = nullptr;

std::size_t readMountTable() {
  const auto fd = openForReading("/proc/self/mountinfo");
  return readAtMost(fd->get(), 64 << 20).size();
}

void StaleGrant(benchmark::State& state) {
  volumes->binds(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const auto resolved = LinuxBookmarks().resolve(volumes->stale());
    if (!resolved || !resolved->stale) state.SkipWithError("the unplugged grant resolved");
  }
}

void ReadMountTable(benchmark::State& state) {
  volumes->binds(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(readMountTable());
}

void AfterMountChange(benchmark::State& state) {
  volumes->binds(static_cast<int>(state.range(0)));
  LinuxBookmarks bookmarks;
  bookmarks.resolve(volumes->present());
  for (auto _ : state) {
    state.PauseTiming();
    volumes->changeTable();
    state.ResumeTiming();
    const auto resolved = bookmarks.resolve(volumes->present());
    if (!resolved || resolved->stale) state.SkipWithError("the grant did not resolve");
  }
}

void ReadMountTableAndStatx(benchmark::State& state) {
  volumes->binds(static_cast<int>(state.range(0)));
  const std::string path = volumes->presentPath();
  for (auto _ : state) {
    state.PauseTiming();
    volumes->changeTable();
    state.ResumeTiming();
    struct statx status {};
    benchmark::DoNotOptimize(
        ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &status));
    benchmark::DoNotOptimize(readMountTable());
  }
}

BENCHMARK(StaleGrant)->Arg(0)->Arg(500)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ReadMountTable)->Arg(0)->Arg(500)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(AfterMountChange)->Arg(0)->Arg(500)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ReadMountTableAndStatx)->Arg(0)->Arg(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (::geteuid() != 0) {
    std::fprintf(stderr, "grant_resolution_bench: needs root (loop devices, mounts)\n");
    return 0;
  }
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
    return 1;
  {
    Volumes made;
    if (!made.make()) {
      std::fprintf(stderr, "grant_resolution_bench: could not make the volumes\n");
      return 1;
    }
    volumes = &made;
    benchmark::RunSpecifiedBenchmarks();
    volumes = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}

// How long a second start of the application takes while a first one runs (from the start of
// the process to its end, the reopen request handed over), against a process that does no more
// than a bare gtk_init, measured in the same run and alternated round by round so that both
// see the same machine.
//
// Runs the built bundle on its own Xvfb, with private user folders and no session bus.
// Usage: second_start_bench [rounds]
//   VELMIRA_BUILD_DIR names the build tree (its Velmira.app; default: the one it was built in).
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/app_identity.h"
#include "testing/platform/linux/xvfb_test_display.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kBareGtkInit = "--bare-gtk-init";

pid_t start(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Milliseconds from the start of `program` to its end; negative when it failed.
double timed(const std::string& program, const std::vector<std::string>& arguments = {}) {
  const auto begin = Clock::now();
  const pid_t pid = start(program, arguments);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == kBareGtkInit) {
    int n = 1;
    return gtk_init_check(&n, &argv) ? 0 : 1;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const char* build = std::getenv("VELMIRA_BUILD_DIR");
  if (!build) {
    std::fprintf(stderr, "VELMIRA_BUILD_DIR is not set\n");
    return 2;
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  velmira::testing::XvfbDisplay display;
  velmira::testing::TempDir temp;
  // A copy of the bundle under an identifier of its own: its lock and reopen socket (in the
  // user's one temporary folder, whatever the environment says) are then apart from those of
  // a running Velmira and of tests side by side.
  const fs::path bundle = temp / "Velmira.app";
  const std::string identifier = "app.velmira.desktop.bench-" + std::to_string(::getpid());
  if (!velmira::bench::copyBundleAs(build, bundle, identifier)) return 1;
  const std::string velmira = (bundle / "Contents/MacOS/Velmira").string();
  const fs::path lockFolder = velmira::userTemporaryFolder();
  const fs::path channel = lockFolder / (identifier + ".reopen");

  // Both kinds of process see the same environment.
  velmira::bench::usePrivateUserFolders(temp.path());

  const pid_t first = start(velmira, {});
  const auto stopFirst = [&](int signal) {
    ::kill(first, signal);
    int status = 0;
    ::waitpid(first, &status, 0);
    fs::remove(lockFolder / (identifier + ".lock"));
  };
  // Up once its reopen channel is there (the single-instance lock is held before that).
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!fs::exists(channel) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!fs::exists(channel)) {
    std::fprintf(stderr, "the first instance did not come up (no %s)\n", channel.c_str());
    stopFirst(SIGKILL);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let its launch settle

  std::vector<double> gtkInit, secondStart;
  for (int round = 0; round < rounds; ++round) {
    const double bare = timed(self, {kBareGtkInit});
    const double second = timed(velmira);
    if (bare < 0 || second < 0) {
      std::fprintf(stderr, "a process failed in round %d\n", round);
      stopFirst(SIGKILL);
      return 1;
    }
    gtkInit.push_back(bare);
    secondStart.push_back(second);
  }
  stopFirst(SIGTERM);

  const double bare = median(gtkInit), second = median(secondStart);
  std::printf("rounds %d (medians)\n", rounds);
  std::printf("bare gtk_init process  %8.1f ms\n", bare);
  std::printf("second start           %8.1f ms\n", second);
  std::printf("ratio                  %8.3f\n", second / bare);
  return 0;
}

/*
 * Starts the answering FUSE server as a child process, under setpriv as another user when one is
 * given, and polls mountinfo until the mount point shows, the server ends, or 10 seconds pass;
 * `reason_` says which case ended the wait. `stop` and `resume` freeze and thaw the server with
 * SIGSTOP and SIGCONT. The destructor resumes the server, lazily detaches the mount (directly, or
 * through fusermount3 when that fails), then reaps the server and kills it after 5 seconds.
 */
#include "testing/store/answering_mount.h"

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "store/volume_identity.h"

extern char** environ;

namespace velmira::testing {

namespace fs = std::filesystem;

// Takes the fifth field of each mountinfo line, the escaped mount point, and compares it as a
// string, so `path` must be absolute and spelled as the kernel shows it, e.g. with no trailing
// slash.
bool isMountPoint(const fs::path& path) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (unescapeMountField(point) == path.string()) return true;
  }
  return false;
}

AnsweringMount::AnsweringMount(fs::path backing, fs::path mountPoint,
                               std::vector<std::string> options, std::optional<unsigned> user)
    : mountPoint_(std::move(mountPoint)) {
#ifndef VELMIRA_ANSWERING_FS
  reason_ = "the tests' FUSE file system was not built (libfuse3-dev)";
  return;
#else
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    reason_ = "/dev/fuse";
    return;
  }
  // The server's arguments: the program built into this test binary, then the backing folder and
  // mount point it expects first.
  std::vector<std::string> words = {VELMIRA_ANSWERING_FS, backing.string(), mountPoint_.string()};
  // setpriv drops to the given user and group and clears supplementary groups before it runs the
  // server, so the mount is made as that user would make it.
  if (user) {
    const std::string id = std::to_string(*user);
    words.insert(words.begin(),
                 {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  }
  words.insert(words.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // posix_spawn does no PATH lookup; argv[0] is either the built server's path or
  // /usr/bin/setpriv.
  if (const int error = ::posix_spawn(&server_, argv[0], nullptr, nullptr, argv.data(), environ);
      error != 0) {
    server_ = -1;
    reason_ = "cannot start the FUSE server";
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (isMountPoint(mountPoint_)) {
      mounted_ = true;
      return;
    }
    int status = 0;
    // A server that has already exited is reaped here; `server_` becomes -1 so the destructor
    // neither signals nor waits on a reused process number.
    if (::waitpid(server_, &status, WNOHANG) == server_) {
      server_ = -1;
      reason_ = "the FUSE server ended before it mounted (FUSE unavailable?)";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reason_ = "the FUSE server did not mount within 10 s";
#endif
}

// The kill check keeps `stopped_` false when the signal could not be sent.
void AnsweringMount::stop() {
  if (server_ > 0 && ::kill(server_, SIGSTOP) == 0) {
    // Stopped only once the kernel says so: a call made after this returns waits.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(server_), &info, WSTOPPED | WNOWAIT);
    stopped_ = true;
  }
}

void AnsweringMount::resume() {
  // `stopped_` is cleared even when no server is left, so a second call does nothing.
  if (stopped_ && server_ > 0) ::kill(server_, SIGCONT);
  stopped_ = false;
}

// The server is resumed first: a stopped server could not answer the unmount or end its loop.
AnsweringMount::~AnsweringMount() {
  resume();
  // A lazy unmount ends the server's loop even while a test still holds a file there open.
  if (mounted_ && ::umount2(mountPoint_.c_str(), MNT_DETACH) != 0) {
    // Not root: the FUSE helper unmounts what this user mounted.
    std::string path = mountPoint_.string();
    char program[] = "fusermount3";
    char flags[] = "-uz";
    char* argv[] = {program, flags, path.data(), nullptr};
    pid_t helper = -1;
    int status = 0;
    if (::posix_spawnp(&helper, program, nullptr, nullptr, argv, environ) == 0)
      ::waitpid(helper, &status, 0);
  }
  // The unmount ends fuse_main, so the server should exit on its own; after 5 seconds it is killed
  // and reaped with a blocking wait.
  if (server_ > 0) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(server_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(server_, SIGKILL);
        ::waitpid(server_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace velmira::testing

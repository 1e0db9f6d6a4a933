/*
 * Runs a test body in a forked child under another uid and gid, once the process is down to one
 * thread, and waits for the child through a pidfd against a deadline. The thread count comes from
 * the entries of /proc/self/task. The parent polls the pidfd, which becomes readable when the
 * child exits. Past the limit it kills the child with pidfd_send_signal. Either way it reaps the
 * child, so no zombie is left behind.
 */
#include "testing/as_user.h"

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

namespace velmira::testing {
namespace {

// Names the running test for the stderr messages, or "(no test)" when called outside one.
std::string currentTest() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : "(no test)";
}

// Retries waitpid when a signal interrupts it. Answers -1 on any other failure, or when the child
// ended by a signal (such as the SIGKILL below) instead of exiting.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool canSwitchUser() { return ::geteuid() == 0; }

int threadCount() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(tasks);
  return count;
}

int runAsUser(const std::function<int()>& body, unsigned uid, unsigned gid,
              std::chrono::milliseconds limit) {
  // A thread just joined may still be listed for a moment.
  int threads = threadCount();
  // Waits at most 200 × 5 ms, about one second, for the listing to fall to this thread alone.
  for (int i = 0; i < 200 && threads > 1; ++i) {
    ::usleep(5000);
    threads = threadCount();
  }
  if (threads != 1) {
    std::fprintf(stderr, "runAsUser in %s: the process runs %d threads; a fork now may hang\n",
                 currentTest().c_str(), threads);
    return -1;
  }
  // Flushes every stdio stream, so output buffered before the fork cannot also be written out by
  // the child.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The groups and the gid are set before the uid, because once setuid drops root the other two
    // calls are refused. Any failure exits with 126 before the body runs.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    // Stays 125 when the body throws, since the catch swallows the exception.
    int status = 125;
    try {
      status = body();
    } catch (...) {
    }
    ::_exit(status);
  }
  // Without a pidfd the child cannot be waited on with a deadline, so it is killed and reaped at
  // once.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    ::kill(pid, SIGKILL);
    reap(pid);
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  for (;;) {
    // The time left is worked out again on each pass, so an interrupted poll resumes without
    // stretching the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{pidfd, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready > 0) {
      ended = true;
      break;
    }
    // Any poll error other than EINTR ends the wait with `ended` still false, so the child is then
    // killed.
    if (ready < 0 && errno != EINTR) break;
  }
  if (!ended) {
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    std::fprintf(stderr, "runAsUser in %s: the child did not end within %lld ms; killed\n",
                 currentTest().c_str(), static_cast<long long>(limit.count()));
  }
  ::close(pidfd);
  // The child is reaped even after the kill, but the status counts only when it ended on its own.
  const int status = reap(pid);
  return ended ? status : -1;
}

}  // namespace velmira::testing

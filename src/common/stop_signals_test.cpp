#include "common/stop_signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>
#include <system_error>
#include <vector>

#include "common/manual_queue.h"
#include "testing/pump.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

// Signals sent before the watch wait for it and reach the main queue in turn; those within a
// second of one handed over (a session's end sends SIGTERM and SIGHUP together) are the same
// request.
TEST(StopSignals, HandsEachRequestToTheMainQueue) {
  ManualQueue queue;
  StopSignals signals;
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGHUP), 0);
  std::vector<int> received;
  signals.watch(queue, [&](int signal) { received.push_back(signal); });
  ASSERT_TRUE(testing::pumpUntil(queue, [&] { return !received.empty(); }));
  const struct {
    std::chrono::milliseconds after;
    int signal;
    std::vector<int> then;
  } steps[] = {
      {std::chrono::milliseconds(999), SIGINT, {SIGTERM}},
      {std::chrono::milliseconds(1), SIGHUP, {SIGTERM, SIGHUP}},
      {std::chrono::milliseconds(500), SIGTERM, {SIGTERM, SIGHUP}},
      {std::chrono::milliseconds(500), SIGINT, {SIGTERM, SIGHUP, SIGINT}},
  };
  for (const auto& step : steps) {
    queue.advance(step.after);
    ASSERT_EQ(::raise(step.signal), 0);
    // raise() runs the handler before it returns: the byte is in the pipe already.
    queue.pollWatches();
    EXPECT_EQ(received, step.then) << step.after.count() << " ms, signal " << step.signal;
  }
  signals.unwatch();
}

// A signal still pending when the program is done is dropped, not delivered.
TEST(StopSignals, APendingSignalIsDroppedAtTheEnd) {
  {
    StopSignals signals;
    ASSERT_EQ(::raise(SIGTERM), 0);
  }
  SUCCEED() << "still running";
}

// What a launcher blocked before exec waits for the program's StopSignals and reaches it.
TEST(StopSignals, TakesOverASignalThatWaitedWhileBlocked) {
  StopSignals::blockUntilExec();
  ASSERT_EQ(::raise(SIGHUP), 0);
  ManualQueue queue;
  StopSignals signals;
  std::vector<int> received;
  signals.watch(queue, [&](int signal) { received.push_back(signal); });
  ASSERT_TRUE(testing::pumpUntil(queue, [&] { return !received.empty(); }));
  EXPECT_EQ(received, std::vector<int>{SIGHUP});
  signals.unwatch();
}

// A child forked but not yet exec'd (as libraries fork theirs) shares the handler and the pipe:
// a stop signal sent to it ends it as by default and never reaches the parent's main queue.
TEST(StopSignals, AForkedChildBeforeExecEndsAsByDefault) {
  ManualQueue queue;
  StopSignals signals;
  std::vector<int> received;
  signals.watch(queue, [&](int signal) { received.push_back(signal); });
  // The child waits for the end of this pipe; the signal is pending before that end comes.
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(hold[1]);
    char byte;
    while (::read(hold[0], &byte, 1) < 0) {
    }
    ::_exit(3);  // the handler returned: the signal was taken for the parent's
  }
  ::close(hold[0]);
  const int sent = ::kill(child, SIGTERM);
  ::close(hold[1]);
  ASSERT_EQ(sent, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
  // Whatever the child wrote is in the pipe by now, ahead of the parent's own signal.
  ASSERT_EQ(::raise(SIGHUP), 0);
  ASSERT_TRUE(testing::pumpUntil(queue, [&] { return !received.empty(); }));
  EXPECT_EQ(received, std::vector<int>{SIGHUP});
  signals.unwatch();
}

// A program whose StopSignals cannot be made (here: no descriptor left for its pipe) must not
// keep the launcher's block: every process it started would inherit it.
TEST(StopSignals, AFailedStartLeavesTheSignalsUnblocked) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    StopSignals::blockUntilExec();
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(2);
    try {
      StopSignals signals;
      ::_exit(3);
    } catch (const std::system_error&) {
    }
    sigset_t blocked;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    ::_exit(sigismember(&blocked, SIGTERM) || sigismember(&blocked, SIGINT) ||
                    sigismember(&blocked, SIGHUP)
                ? 1
                : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: still blocked, 2: no limit, 3: no failure";
}

// A process started the way libraries start theirs (no signal attributes of its own) neither
// blocks nor catches the signals: a request to stop ends it.
TEST(StopSignals, ProcessesStartedMeanwhileKeepTheDefaultActions) {
  StopSignals signals;
  const std::string script = "grep -E '^Sig(Blk|Cgt):' /proc/self/status > \"$0\"";
  testing::TempDir temp;
  const std::string out = (temp / "status").string();
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), out.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string text = testing::readFile(temp / "status");
  const auto mask = [&](const char* field) {
    const auto at = text.find(field);
    return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + 7), nullptr, 16);
  };
  const unsigned long long stop =
      (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGHUP - 1));
  EXPECT_EQ(mask("SigBlk:") & stop, 0u) << text;
  EXPECT_EQ(mask("SigCgt:") & stop, 0u) << text;
}

}  // namespace
}  // namespace velmira

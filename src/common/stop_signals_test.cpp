#include "common/stop_signals.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "common/manual_queue.h"
#include "testing/pump.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

// Signals sent before the watch wait for it, and each reaches the main queue in turn.
TEST(StopSignals, HandsEachSignalToTheMainQueue) {
  ManualQueue queue;
  StopSignals signals;
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGHUP), 0);
  std::vector<int> received;
  signals.watch(queue, [&](int signal) { received.push_back(signal); });
  ASSERT_TRUE(testing::pumpUntil(queue, [&] { return received.size() == 2; }));
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_TRUE(testing::pumpUntil(queue, [&] { return received.size() == 3; }));
  EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGHUP, SIGINT}));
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

// A process started the way libraries start theirs (no signal attributes of its own) neither
// blocks nor catches the signals: a request to stop ends it.
TEST(StopSignals, ProcessesStartedMeanwhileKeepTheDefaultActions) {
  StopSignals signals;
  const std::string script =
      "grep -E '^Sig(Blk|Cgt):' /proc/self/status > \"$0\"";
  testing::TempDir temp;
  const std::string out = (temp / "status").string();
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), out.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ),
            0);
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

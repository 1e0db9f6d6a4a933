#include "common/stop_signals.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/manual_queue.h"
#include "testing/pump.h"

namespace velmira {
namespace {

// Signals sent before the watch wait for it, and each reaches the main queue in turn. They are
// raised at this thread, the one that blocks them, so no other thread of the test program can
// take the default action.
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
  // Lower numbers first among those pending together.
  EXPECT_EQ(received, (std::vector<int>{SIGHUP, SIGTERM, SIGINT}));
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

}  // namespace
}  // namespace velmira

#include "mcp/readiness_heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/thread_probe.h"

namespace velmira {
namespace {

using namespace std::chrono_literals;

// A heartbeat on virtual time: each wait is logged and ends at once until the script says stop.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> log;
  int waitsLeft = 0;
  bool finished = false;
  bool released = false;

  void note(std::string entry) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(entry));
    changed.notify_all();
  }
  template <typename Predicate>
  void awaitUntil(Predicate predicate) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, predicate));
  }
};

TEST(ReadinessHeartbeat, AnnouncesAtOnceThenEveryPeriodAndStartsOnce) {
  Script script;
  script.waitsLeft = 3;
  ReadinessHeartbeat heartbeat(
      [&] { script.note("announce"); }, 12s,
      [&](Duration period) {
        std::lock_guard lock(script.mutex);
        script.log.push_back(
            "wait " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(period).count()));
        const bool goOn = script.waitsLeft-- > 0;
        script.finished = !goOn;
        script.changed.notify_all();
        return goOn;
      });
  EXPECT_FALSE(heartbeat.started());
  heartbeat.start();
  heartbeat.start();  // a second "tools/list": no second timer
  EXPECT_TRUE(heartbeat.started());
  script.awaitUntil([&] { return script.finished; });
  const std::vector<std::string> expected = {"announce", "wait 12", "announce", "wait 12",
                                             "announce", "wait 12", "announce", "wait 12"};
  EXPECT_EQ(script.log, expected);
}

TEST(ReadinessHeartbeat, NoAnnouncementStartsAfterStop) {
  Script script;
  // The heartbeat thread lets go of its wait function, and so of this, when it ends.
  struct ThreadEnd {
    explicit ThreadEnd(Script& s) : script(s) {}
    ~ThreadEnd() { script.note("end"); }
    Script& script;
  };
  auto end = std::make_shared<ThreadEnd>(script);
  int waits = 0;
  auto heartbeat = std::make_unique<ReadinessHeartbeat>(
      [&] { script.note("announce"); }, 12s,
      [&script, &waits, end](Duration) {
        std::unique_lock lock(script.mutex);
        script.log.push_back("wait");
        script.changed.notify_all();
        script.changed.wait(lock, [&] { return script.released; });
        // The period passed; only the stop flag holds the next announcement back. A second
        // wait means one was made: it ends the thread, so the test can read the whole log.
        return ++waits == 1;
      });
  end.reset();
  heartbeat->start();
  script.awaitUntil([&] { return script.log.size() == 2; });
  heartbeat.reset();  // stops
  {
    std::lock_guard lock(script.mutex);
    script.released = true;
    script.changed.notify_all();
  }
  script.awaitUntil([&] { return script.log.back() == "end"; });
  std::lock_guard lock(script.mutex);
  EXPECT_EQ(script.log, (std::vector<std::string>{"announce", "wait", "end"}));
}

// A session that ends right after its tool list: the first announcement is still made, and
// the end waits for it, but only as long as asked.
TEST(ReadinessHeartbeat, AStopStillLetsTheFirstAnnouncementEndWithinItsGrace) {
  // The announcement ends only once stop() is waiting for it (or, wrongly, has returned).
  Script script;
  std::atomic<pid_t> stopper{0};
  std::atomic<bool> stopReturned{false};
  ReadinessHeartbeat slow(
      [&] {
        while (stopper == 0) std::this_thread::yield();
        testing::awaitAsleep(stopper, [&] { return stopReturned.load(); });
        script.note("announce");
      },
      12s);
  slow.start();
  std::vector<std::string> logAtStop;
  std::thread stopping([&] {
    stopper = testing::threadId();
    slow.stop(30s);
    std::lock_guard lock(script.mutex);
    logAtStop = script.log;
    stopReturned = true;
  });
  stopping.join();
  EXPECT_EQ(logAtStop, (std::vector<std::string>{"announce"}));

  Script held;
  ReadinessHeartbeat stuck(
      [&] {
        std::unique_lock lock(held.mutex);
        held.changed.wait(lock, [&] { return held.released; });
        held.log.push_back("announce");
        held.changed.notify_all();
      },
      12s);
  stuck.start();
  stuck.stop(50ms);  // returns with the announcement still held
  std::unique_lock lock(held.mutex);
  EXPECT_TRUE(held.log.empty());
  held.released = true;
  held.changed.notify_all();
  ASSERT_TRUE(held.changed.wait_for(lock, 30s, [&] { return !held.log.empty(); }));
}

}  // namespace
}  // namespace velmira

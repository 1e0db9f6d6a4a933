/*
 * Runs the coroutine helpers on both queue kinds. Task chains and their errors finish under spawn
 * before it returns. OneShot races a reply against a timer on a ManualQueue, whose virtual clock
 * also steps timers, sleeps and background lanes one by one. A GLibQueue run shows a real loop
 * taking posts from another thread, readable watches, timers and background work until the
 * coroutine calls quit().
 */
#include "common/task.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <algorithm>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/desktop_error.h"
#include "common/glib_queue.h"
#include "common/manual_queue.h"

namespace velmira {
namespace {

using namespace std::chrono_literals;

Task<int> answer(int x) { co_return x * 2; }

Task<int> chained() {
  int a = co_await answer(1);
  int b = co_await answer(a);
  // a is answer(1) = 2 and b is answer(2) = 4, so the task completes with 6.
  co_return a + b;
}

Task<int> throwing() {
  co_await answer(0);
  // The throw comes after an await, so it passes through unhandled_exception into the promise and
  // take() rethrows it in the awaiting spawn wrapper.
  throw DesktopError(ErrorName::NotFoundError, "gone");
}

TEST(Task, ValuesAndErrorsPropagateThroughAwait) {
  int got = 0;
  spawn<int>(chained(), [&](auto outcome) { got = std::get<1>(outcome); });
  // No queue is involved: each await resumes its awaiter by symmetric transfer, so the outcome is
  // set before spawn returns.
  EXPECT_EQ(got, 6);

  std::exception_ptr error;
  spawn<int>(throwing(), [&](auto outcome) { error = std::get<0>(outcome); });
  ASSERT_TRUE(error);
  EXPECT_EQ(replyFromException(error),
            (nlohmann::json{{"error", "NotFoundError"}, {"message", "gone"}}));
}

TEST(Task, LazyUntilStartedAndDestroyedUnstarted) {
  bool ran = false;
  auto body = [&]() -> Task<void> {
    ran = true;
    co_return;
  };
  { auto t = body(); }
  // Destroying the unstarted Task frees the frame still parked at initial_suspend, so the body
  // never ran.
  EXPECT_FALSE(ran);
  spawn(body());
  EXPECT_TRUE(ran);
}

// A reply and a time-out race for one pending request: exactly one completes it, whichever comes
// first, and the awaiting flow resumes once.
TEST(OneShot, ResumedExactlyOnceWhenReplyAndTimerRace) {
  for (bool replyFirst : {true, false}) {
    ManualQueue queue;
    OneShot<std::string> pending;
    std::vector<std::string> outcomes;
    // The flow takes the OneShot by value; copies share one State, so the flow, the timer's copy
    // and `pending` all act on the same continuation.
    spawn([](OneShot<std::string> p, std::vector<std::string>& out) -> Task<void> {
      try {
        out.push_back(co_await p);
      } catch (const DesktopError& e) {
        out.push_back(e.name());
      }
    }(pending, outcomes));

    auto timer = queue.after(10s, [pending]() mutable {
      pending.fail(DesktopError(ErrorName::TimeoutError));
    });
    if (replyFirst) {
      queue.advance(9s);
      EXPECT_TRUE(pending.resume("reply"));
      queue.advance(2s);  // the timer fires too, and loses
      EXPECT_FALSE(pending.fail(DesktopError()));
    } else {
      queue.advance(10s);
      // Here the timer fired at exactly 10s and failed the OneShot with TimeoutError, so the reply
      // finds it done.
      EXPECT_FALSE(pending.resume("late reply"));
    }
    queue.cancel(timer);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0], replyFirst ? "reply" : "TimeoutError");
  }
}

TEST(OneShot, CompletedBeforeAwaitDoesNotSuspend) {
  OneShot<int> ready;
  ready.resume(7);
  int got = 0;
  // The OneShot is already done, so await_ready answers true and the coroutine never suspends; got
  // is 7 before spawn returns.
  spawn<int>([](OneShot<int> p) -> Task<int> { co_return co_await p; }(ready),
             [&](auto outcome) { got = std::get<1>(outcome); });
  EXPECT_EQ(got, 7);
}

TEST(ManualQueue, VirtualTimeFiresLongTimersAtOnceAndInOrder) {
  ManualQueue queue;
  std::vector<std::string> fired;
  queue.after(1200s, [&] { fired.push_back("1200"); });
  queue.after(600s, [&] { fired.push_back("600"); });
  auto cancelled = queue.after(300s, [&] { fired.push_back("cancelled"); });
  queue.cancel(cancelled);
  int ticks = 0;
  queue.every(10s, [&] { ++ticks; });

  queue.advance(599s);
  EXPECT_TRUE(fired.empty());
  // The 10s ticker fired at 10, 20, … 590s, which is 59 times; by 1200s it reaches 120.
  EXPECT_EQ(ticks, 59);
  queue.advance(1s);
  EXPECT_EQ(fired, std::vector<std::string>{"600"});
  EXPECT_EQ(queue.now(), Clock::time_point{} + 600s);
  queue.advance(600s);
  EXPECT_EQ(fired, (std::vector<std::string>{"600", "1200"}));
  EXPECT_EQ(ticks, 120);
}

TEST(ManualQueue, SleepAndBackgroundAreSteppedExplicitly) {
  ManualQueue queue;
  std::vector<std::string> steps;
  spawn([](MainQueue& q, std::vector<std::string>& out) -> Task<void> {
    co_await sleepFor(q, 600s);
    out.push_back("slept");
    int v = co_await onBackground(q, Lane::utility, [] { return 41 + 1; });
    out.push_back("background " + std::to_string(v));
    try {
      co_await onBackground(q, Lane::userInitiated, []() -> int { throw std::runtime_error("x"); });
    } catch (const std::runtime_error&) {
      out.push_back("caught");
    }
  }(queue, steps));
  EXPECT_TRUE(steps.empty());
  queue.advance(600s);
  EXPECT_EQ(steps, std::vector<std::string>{"slept"});
  // Only the utility job is queued; the userInitiated one is queued only after 42 comes back.
  EXPECT_EQ(queue.pendingBackground(), 1u);
  queue.runBackground();
  EXPECT_EQ(steps.back(), "background 42");
  // The runtime_error is caught on the lane, stored in the awaiter and rethrown from await_resume
  // inside the coroutine.
  queue.runBackground(Lane::userInitiated);
  EXPECT_EQ(steps.back(), "caught");
}

TEST(GLibQueue, PostFromAnotherThreadTimersWatchesAndBackground) {
  GLibQueue queue;
  std::vector<std::string> seen;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);

  std::thread poster([&] { queue.post([&] { seen.push_back("posted"); }); });
  poster.join();
  queue.watchReadable(fds[0], [&] {
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
    seen.push_back(std::string("read ") + c);
    return false;
  });
  auto never = queue.after(1h, [&] { seen.push_back("never"); });
  queue.cancel(never);
  // The write makes fds[0] readable. Its order against "background 1" is not fixed, so the test
  // only searches for "read x".
  queue.after(5ms, [&] { EXPECT_EQ(::write(fds[1], "x", 1), 1); });
  spawn([](GLibQueue& q, std::vector<std::string>& out) -> Task<void> {
    auto onMain = co_await onBackground(q, Lane::utility, [] { return 1; });
    out.push_back("background " + std::to_string(onMain));
    co_await sleepFor(q, 20ms);
    out.push_back("done");
    // quit() ends queue.run(), so "done" is the last entry seen.
    q.quit();
  }(queue, seen));
  queue.run();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(seen.front(), "posted");
  EXPECT_EQ(seen.back(), "done");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "read x"), seen.end());
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "never"), seen.end());
}

}  // namespace
}  // namespace velmira

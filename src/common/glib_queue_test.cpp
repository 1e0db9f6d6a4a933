// The GLib main queue's posted jobs: order across threads, fairness towards other sources,
// nested loops inside a job, and a job that ends the queue.
#include "common/glib_queue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velmira {
namespace {

using namespace std::chrono_literals;

// A context of the test's own, so that nothing else runs on it.
struct GLibQueueTest : ::testing::Test {
  GLibQueueTest() : context(g_main_context_new()) { g_main_context_push_thread_default(context); }
  ~GLibQueueTest() override {
    queue.reset();
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  // Iterates until `done`, or fails after a generous limit.
  void runUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit);
      queue->iterate(true);
    }
  }
  GMainContext* context;
  std::unique_ptr<GLibQueue> queue = std::make_unique<GLibQueue>(context);
};

TEST_F(GLibQueueTest, JobsFromEachThreadRunInTheOrderPosted) {
  constexpr int kThreads = 4, kJobs = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> ran = 0;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i) {
        queue->post([&, t, i] {
          seen[t].push_back(i);
          ++ran;
        });
      }
    });
  }
  runUntil([&] { return ran == kThreads * kJobs; });
  for (auto& poster : posters) poster.join();
  for (const auto& each : seen) {
    ASSERT_EQ(each.size(), static_cast<std::size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(each[i], i);
  }
}

TEST_F(GLibQueueTest, AJobThatPostsItselfLeavesRoomForOtherSources) {
  int spins = 0;
  bool timerRan = false;
  std::function<void()> spin = [&] {
    ++spins;
    if (!timerRan) queue->post(spin);
  };
  queue->after(0ms, [&] { timerRan = true; });
  queue->post(spin);
  runUntil([&] { return timerRan; });
  EXPECT_GT(spins, 0);
}

TEST_F(GLibQueueTest, ANestedLoopInsideAJobRunsTheLaterJobsInOrder) {
  std::vector<int> order;
  queue->post([&] {
    order.push_back(1);
    queue->post([&] { order.push_back(3); });
    // A modal loop inside a job: the jobs queued behind this one still run, in order.
    while (order.size() < 3) queue->iterate(true);
    order.push_back(4);
  });
  queue->post([&] { order.push_back(2); });
  runUntil([&] { return order.size() == 4; });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(GLibQueueTest, AJobMayEndTheQueueAndTheJobsBehindItAreDropped) {
  bool later = false;
  auto flag = std::make_shared<int>(0);
  queue->post([&] { queue.reset(); });
  queue->post([&, flag] { later = true; });
  while (queue) g_main_context_iteration(context, TRUE);
  EXPECT_FALSE(later);
  EXPECT_EQ(flag.use_count(), 1);  // the dropped job was destroyed, not leaked
}

}  // namespace
}  // namespace velmira

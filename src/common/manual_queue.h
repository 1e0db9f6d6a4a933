// MainQueue on virtual time, for tests. Nothing runs until the test says so: posted jobs run
// in runUntilIdle(), timers fire as advance() moves the clock, background jobs wait until
// runBackground() runs them (on the test thread), so every interleaving is explicit.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/main_queue.h"

namespace velmira {

class ManualQueue final : public MainQueue {
 public:
  ManualQueue();

  void post(std::function<void()> job) override;
  TimerId after(Duration delay, std::function<void()> job) override;
  TimerId every(Duration interval, std::function<void()> job) override;
  void cancel(TimerId timer) override;
  WatchId watchReadable(int fd, std::function<bool()> ready) override;
  WatchId watchWritable(int fd, std::function<bool()> ready) override;
  void unwatch(WatchId watch) override;
  void background(Lane lane, std::function<void()> job) override;
  Clock::time_point now() const override { return now_; }
  bool isMainThread() const override { return std::this_thread::get_id() == owner_; }

  // Runs posted jobs (and jobs they post) until none is left; answers how many ran.
  std::size_t runUntilIdle();
  // Moves virtual time forward by `delta`, firing due timers in order, running posted jobs
  // after each firing.
  void advance(Duration delta);
  // Runs the background jobs queued so far (optionally only one lane), then runUntilIdle().
  std::size_t runBackground();
  std::size_t runBackground(Lane lane);
  // Runs the background jobs queued so far and leaves what they post waiting: a test can act
  // between a background step and its continuation on the main queue.
  std::size_t runBackgroundOnly();
  std::size_t pendingBackground() const;
  std::size_t pendingTimers() const { return timers_.size(); }
  // Polls every watched descriptor once (poll with zero time-out) and calls the ready ones,
  // then runs posted jobs.
  std::size_t pollWatches();

 private:
  struct Timer {
    Clock::time_point due;
    Duration interval{0};
    bool repeat = false;
    std::function<void()> job;
  };
  std::thread::id owner_;
  Clock::time_point now_;
  mutable std::mutex mutex_;  // guards posted_ and background_: post() is thread-safe
  std::deque<std::function<void()>> posted_;
  std::deque<std::pair<Lane, std::function<void()>>> background_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Timer> timers_;
  struct Watch {
    int fd;
    short events;
    std::function<bool()> ready;
  };
  std::map<std::uint64_t, Watch> watches_;
};

}  // namespace velmira

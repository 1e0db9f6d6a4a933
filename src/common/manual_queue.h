// MainQueue on virtual time, for tests. Nothing runs until the test says so: posted jobs run
// in runUntilIdle(), timers fire as advance() moves the clock, background jobs wait until
// runBackground() runs them (on the test thread), so every interleaving is explicit.
// Its clock is a test's one clock: timers of other layers that must be set from other threads
// (the agent sockets' ManualSocketTimers) go through schedule(), so that one advance() fires
// every timer of the test in time order.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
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
  // A serial job waits among the utility lane's background jobs, which run in order.
  void serial(const std::string& key, std::function<void()> work,
              std::function<void()> done) override;
  Clock::time_point now() const override { return now_.load(); }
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
  std::size_t pendingTimers() const;

  // Thread-safe, like cancel() and pendingTimers() (unlike the interface's promise, which is
  // main thread only): fires `job` once `first` has passed, then every `repeat` when it is
  // non-zero. Jobs run in advance(), on its thread, with no lock of this queue held.
  TimerId schedule(Duration first, Duration repeat, std::function<void()> job);
  // Thread-safe: whether `timer` is still to fire.
  bool scheduled(TimerId timer) const;
  // Polls every watched descriptor once (poll with zero time-out) and calls the ready ones,
  // then runs posted jobs.
  std::size_t pollWatches();

 private:
  struct Timer {
    Clock::time_point due;
    Duration interval{0};
    bool repeat = false;
    std::shared_ptr<std::function<void()>> job;  // shared: runs outside the lock
  };
  TimerId addTimer(Duration first, Duration interval, bool repeat, std::function<void()> job);
  std::uint64_t takeId();

  std::thread::id owner_;
  std::atomic<Clock::time_point> now_;  // written by advance() only, read from any thread
  // Guards posted_, background_, nextId_ and timers_: post(), background() and the timers are
  // thread-safe.
  mutable std::mutex mutex_;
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

// The main queue: where every component's state lives. One implementation runs on a GLib main
// context (the application and the companion), one on virtual time for tests (ManualQueue).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace velmira {

// The one monotonic clock: the queue's, and every deadline or uptime read where no queue is at
// hand (the launcher's hand-over, the reopen request, a transfer's thread, the lifecycle log).
using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// Background lanes the stores and clients use for slow work on copies.
enum class Lane { utility, userInitiated };

class MainQueue {
 public:
  using TimerId = std::uint64_t;
  using WatchId = std::uint64_t;

  virtual ~MainQueue() = default;

  // Thread-safe: runs `job` on the main thread, after every job posted before it.
  virtual void post(std::function<void()> job) = 0;

  // Main thread only. Fires `job` once after `delay`; cancel() before it fires stops it.
  virtual TimerId after(Duration delay, std::function<void()> job) = 0;
  // Main thread only. Fires every `interval` until cancelled.
  virtual TimerId every(Duration interval, std::function<void()> job) = 0;
  virtual void cancel(TimerId timer) = 0;

  // Main thread only. Calls `ready` on the main thread whenever `fd` is readable (or at end of
  // file / error); the watch ends when `ready` returns false or unwatch() is called.
  virtual WatchId watchReadable(int fd, std::function<bool()> ready) = 0;
  // Main thread only. Like watchReadable, for when `fd` can be written (or has failed).
  virtual WatchId watchWritable(int fd, std::function<bool()> ready) = 0;
  virtual void unwatch(WatchId watch) = 0;

  // Thread-safe: runs `job` on a background lane. The job must not touch main-queue state;
  // it hands results back with post().
  virtual void background(Lane lane, std::function<void()> job) = 0;

  // Thread-safe: runs `work` on the lane of `key`, after every job given to that key before
  // it, then `done` on the main thread. Each key's lane has a thread of its own while it has
  // work, so a job that blocks (a mount that stopped answering) holds up only its key's jobs,
  // and nothing waits for it, not even the queue's end (its `done` is dropped then). `work`
  // must only touch what it was given, and let go of it before it returns.
  virtual void serial(const std::string& key, std::function<void()> work,
                      std::function<void()> done) = 0;

  // Thread-safe. Monotonic time as this queue sees it (virtual in tests): the one clock of a
  // process, which the agent socket timers count in too.
  virtual Clock::time_point now() const = 0;

  // True on the thread that runs this queue's jobs.
  virtual bool isMainThread() const = 0;
};

}  // namespace velmira

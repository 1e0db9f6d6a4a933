// Where the agent sockets do their blocking work: a process-wide pool of worker threads (reading
// requests, heartbeats, reply writes) and a timer source for heartbeats and deadlines. Nothing
// here touches main-queue state; results cross to the main queue with MainQueue::post.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "common/main_queue.h"

namespace velmira {

// A pool that grows on demand up to `maximumThreads`, so that a silent client (which holds a
// worker for at most one receive time-out) never stops the others being served. Threads that
// stay idle for a minute end. The shared pool lives for the whole process, because pending
// replies may outlive the listener that accepted them.
class AgentSocketWorkers {
 public:
  static constexpr std::size_t maximumThreads = 64;

  static AgentSocketWorkers& shared();

  // Thread-safe. Runs `job` on a worker thread; jobs start in the order they were submitted.
  void submit(std::function<void()> job);

 private:
  AgentSocketWorkers() = default;
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t spinning_ = 0;
  std::atomic<std::size_t> queued_ = 0;  // jobs_.size(), watched by spinning workers
};

// Timers of the socket layer. Jobs never run on the caller's thread inside schedule() and must
// take their own locks; a job that was already due when cancel() ran may still run once.
class AgentSocketTimers {
 public:
  using TimerId = std::uint64_t;

  virtual ~AgentSocketTimers() = default;

  // Thread-safe. Runs `job` once `first` has passed, then every `repeat` when it is non-zero.
  virtual TimerId schedule(Duration first, Duration repeat, std::function<void()> job) = 0;
  // Thread-safe; unknown or finished timers are ignored.
  virtual void cancel(TimerId timer) = 0;

  // One timer thread for the process, handing due jobs to the shared workers.
  static std::shared_ptr<AgentSocketTimers> system();
};

}  // namespace velmira

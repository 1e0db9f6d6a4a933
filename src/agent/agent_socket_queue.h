// Where the agent sockets wait: one event thread that reports ready descriptors (accepting,
// reading requests, writing the rest of large replies) and one timer source (heartbeats,
// deadlines, receive time-outs). Nothing here blocks on a client, so a stalled client costs a
// descriptor, never a thread. Nothing here touches main-queue state; results cross to the main
// queue with MainQueue::post.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/main_queue.h"

namespace velmira {

// Readiness of descriptors: epoll here (agent_socket_epoll.cpp); a kqueue port implements the
// same. Callbacks run on the one event thread, one at a time, and must not block.
class AgentSocketEvents {
 public:
  using WatchId = std::uint64_t;

  virtual ~AgentSocketEvents() = default;

  // Thread-safe. Calls `ready` on the event thread whenever `fd` is readable (writable when
  // `writable`), has hung up or failed, until unwatch(). `fd` must stay open until unwatch()
  // has returned. Throws std::system_error when the descriptor cannot be watched.
  virtual WatchId watch(int fd, bool writable, std::function<void()> ready) = 0;
  // Thread-safe; unknown watches are ignored. `ready` is not called again afterwards, except a
  // call already under way on the event thread, which callers rule out with their own lock.
  virtual void unwatch(WatchId watch) = 0;

  // The process's event thread, started on first use and never ended, because pending replies
  // may outlive the listener that accepted them. Throws std::system_error if it cannot start.
  static std::shared_ptr<AgentSocketEvents> system();
};

// Timers of the socket layer. Jobs never run on the caller's thread inside schedule(), must not
// block, and take their own locks; a job that was already due when cancel() ran may still run
// once. They count in the main queue's clock: the process's own timer thread waits on `Clock`,
// which GLibQueue::now() reads, and a test's ManualSocketTimers on its manual queue.
class AgentSocketTimers {
 public:
  using TimerId = std::uint64_t;

  virtual ~AgentSocketTimers() = default;

  // Thread-safe. Runs `job` once `first` has passed, then every `repeat` when it is non-zero.
  virtual TimerId schedule(Duration first, Duration repeat, std::function<void()> job) = 0;
  // Thread-safe; unknown or finished timers are ignored.
  virtual void cancel(TimerId timer) = 0;
  // Thread-safe. The time the timers count in: the main queue's now().
  virtual Clock::time_point now() const = 0;

  // One timer thread for the process, running due jobs itself, off the main thread, so that
  // heartbeats and deadlines never wait behind it.
  static std::shared_ptr<AgentSocketTimers> system();
};

}  // namespace velmira

// Socket timers on a test's manual queue: they count in the queue's virtual time and fire in its
// advance(), among the queue's own timers in time order, on the advancing thread with no lock
// held. One clock, stepped once, drives the main queue and the socket layer alike.
#pragma once

#include <memory>
#include <mutex>
#include <set>

#include "agent/agent_socket_queue.h"
#include "common/manual_queue.h"

namespace velmira {

class ManualSocketTimers final : public AgentSocketTimers {
 public:
  // Shared: connections the event thread still holds may outlive the test's own references.
  explicit ManualSocketTimers(std::shared_ptr<ManualQueue> queue) : queue_(std::move(queue)) {}
  ~ManualSocketTimers() override {
    for (const TimerId id : ids_) queue_->cancel(id);
  }
  ManualSocketTimers(const ManualSocketTimers&) = delete;
  ManualSocketTimers& operator=(const ManualSocketTimers&) = delete;

  TimerId schedule(Duration first, Duration repeat, std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    const TimerId id = queue_->schedule(first, repeat, std::move(job));
    ids_.insert(id);
    return id;
  }

  void cancel(TimerId timer) override {
    std::lock_guard lock(mutex_);
    if (ids_.erase(timer) != 0) queue_->cancel(timer);
  }

  Clock::time_point now() const override { return queue_->now(); }

  // The timers of this layer still to fire.
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    for (auto it = ids_.begin(); it != ids_.end();)
      it = queue_->scheduled(*it) ? std::next(it) : ids_.erase(it);
    return ids_.size();
  }

 private:
  const std::shared_ptr<ManualQueue> queue_;
  mutable std::mutex mutex_;
  mutable std::set<TimerId> ids_;  // pruned as they fire, in pending()
};

}  // namespace velmira

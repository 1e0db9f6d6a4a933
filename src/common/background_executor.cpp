/*
 * Runs jobs off the caller's thread in two ways. BackgroundExecutor has two fixed pools whose
 * workers wait on a condition variable for queued jobs, and stop lets each worker empty its queue
 * before the join. SerialLanes starts one detached thread for a key whose queue was empty, and
 * that thread runs the key's jobs in order.
 */
#include "common/background_executor.h"

namespace velmira {

BackgroundExecutor::BackgroundExecutor(unsigned utilityThreads, unsigned userInitiatedThreads) {
  // A count of zero becomes one, so each lane's jobs still run.
  start(utility_, utilityThreads ? utilityThreads : 1);
  start(userInitiated_, userInitiatedThreads ? userInitiatedThreads : 1);
}

BackgroundExecutor::~BackgroundExecutor() {
  stop(utility_);
  stop(userInitiated_);
}

void BackgroundExecutor::submit(Lane lane, std::function<void()> job) {
  Pool& pool = lane == Lane::utility ? utility_ : userInitiated_;
  {
    std::lock_guard lock(pool.mutex);
    pool.jobs.push_back(std::move(job));
  }
  pool.wake.notify_one();
}

void BackgroundExecutor::start(Pool& pool, unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) {
    pool.threads.emplace_back([&pool] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(pool.mutex);
          pool.wake.wait(lock, [&] { return pool.stopping || !pool.jobs.empty(); });
          // The wait returns on an empty queue only after stopping is set, so workers leave only
          // once every queued job has run.
          if (pool.jobs.empty()) return;
          job = std::move(pool.jobs.front());
          pool.jobs.pop_front();
        }
        job();
      }
    });
  }
}

void BackgroundExecutor::stop(Pool& pool) {
  {
    std::lock_guard lock(pool.mutex);
    pool.stopping = true;
  }
  pool.wake.notify_all();
  for (auto& t : pool.threads) t.join();
}

void SerialLanes::submit(const std::string& key, std::function<void()> job) {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    auto& lane = state_->lanes[key];
    start = lane.empty();
    lane.push_back(std::move(job));
  }
  if (start) std::thread([state = state_, key] { drain(state, key); }).detach();
}

void SerialLanes::drain(const std::shared_ptr<State>& state, const std::string& key) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(state->mutex);
      // The job stays at the front while it runs outside the lock, so submit sees the lane busy
      // and starts no second thread.
      job = std::move(state->lanes[key].front());
    }
    job();
    job = nullptr;  // what it held is let go of here, on the lane
    std::lock_guard lock(state->mutex);
    auto found = state->lanes.find(key);
    found->second.pop_front();
    if (found->second.empty()) {
      // Erasing under the lock lets the next submit for this key start a new thread.
      state->lanes.erase(found);
      return;
    }
  }
}

}  // namespace velmira

#include "common/background_executor.h"

namespace velmira {

BackgroundExecutor::BackgroundExecutor(unsigned utilityThreads, unsigned userInitiatedThreads) {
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

}  // namespace velmira

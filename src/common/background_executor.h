// A small thread pool per background lane. Jobs get copies; results go back via MainQueue::post.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/main_queue.h"

namespace velmira {

class BackgroundExecutor {
 public:
  explicit BackgroundExecutor(unsigned utilityThreads = 2, unsigned userInitiatedThreads = 2);
  ~BackgroundExecutor();  // finishes queued jobs, then joins
  BackgroundExecutor(const BackgroundExecutor&) = delete;
  BackgroundExecutor& operator=(const BackgroundExecutor&) = delete;

  void submit(Lane lane, std::function<void()> job);

 private:
  struct Pool {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::vector<std::thread> threads;
  };
  static void start(Pool& pool, unsigned threads);
  static void stop(Pool& pool);
  Pool utility_;
  Pool userInitiated_;
};

}  // namespace velmira

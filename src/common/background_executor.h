// A small thread pool per background lane. Jobs get copies; results go back via MainQueue::post.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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

// One serial lane per key: the jobs of a key run in order on a thread started for them, which
// ends once its lane is empty. Threads are detached, never joined: a job blocked in the kernel
// (a mount that stopped answering) holds up its own lane only, and neither a later key nor the
// end of this object waits for it.
class SerialLanes {
 public:
  void submit(const std::string& key, std::function<void()> job);

 private:
  struct State {
    std::mutex mutex;
    // A key is present while its thread runs; its front job is the one running.
    std::map<std::string, std::deque<std::function<void()>>> lanes;
  };
  static void drain(const std::shared_ptr<State>& state, const std::string& key);
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velmira

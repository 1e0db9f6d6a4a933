// SIGTERM, SIGINT and SIGHUP as requests to stop, read on the main queue from a signalfd, so
// that a program's own stop sequence runs instead of the default action ending it mid-way.
#pragma once

#include <csignal>
#include <functional>

#include "common/main_queue.h"
#include "common/unique_fd.h"

namespace velmira {

class StopSignals {
 public:
  // Blocks the three signals in the calling thread and opens a signalfd for them. Create it
  // first in main, before any other thread exists, so that every thread inherits the mask and
  // none takes the default action; children start with a clean mask (ChildProcess resets it).
  // A signal sent before watch() waits, and is handed over then. Throws std::system_error.
  StopSignals();
  // Drops the signals still pending, closes the descriptor and unblocks the signals again. The
  // watch is not touched: destroy the queue first (it drops its watches), or call unwatch().
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Calls `received` on the main queue with each signal's number, in arrival order.
  void watch(MainQueue& queue, std::function<void(int signal)> received);
  void unwatch();

  // Ends the process at once as `signal` would by default: its default action restored, the
  // signal unblocked and raised. For a second request to stop.
  [[noreturn]] static void endNow(int signal);

 private:
  sigset_t set_{};
  UniqueFd fd_;
  MainQueue* queue_ = nullptr;
  MainQueue::WatchId watch_ = 0;
};

}  // namespace velmira

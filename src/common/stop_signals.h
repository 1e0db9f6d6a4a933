// SIGTERM, SIGINT and SIGHUP as requests to stop, read on the main queue, so that a program's own
// stop sequence runs instead of the default action ending it mid-way.
//
// The signals are caught, never left blocked: a blocked mask is inherited by every thread and,
// across exec, by every process started, including those that libraries start on their own
// (the web view's processes). A caught signal falls back to its default action in a child at
// exec, so nothing started from here ignores a request to stop.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>

#include "common/main_queue.h"
#include "common/unique_fd.h"

namespace velmira {

class StopSignals {
 public:
  // Catches the three signals for the whole process (one StopSignals at a time). Create it on
  // the first line of main. Signals that arrived while they were blocked (a launcher that
  // blocked them before exec) are taken over, and every signal received before watch() waits
  // and is handed over then. Throws std::system_error, leaving the three signals unblocked with
  // their default action.
  StopSignals();
  // Drops the signals still pending and restores the three signals' default action. The watch
  // is not touched: destroy the queue first (it drops its watches), or call unwatch().
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Signals that arrive within this time of one handed over are the same request: a session's
  // end sends SIGTERM and SIGHUP together, and that must not count as asking twice.
  static constexpr std::chrono::seconds kOneRequest{1};

  // Calls `received` on the main queue with each signal's number, in arrival order, except
  // those that arrive within kOneRequest of the last one handed over (by the queue's clock).
  void watch(MainQueue& queue, std::function<void(int signal)> received);
  void unwatch();

  // Ends the process at once as `signal` would by default: its default action restored, the
  // signal unblocked and raised. For a second request to stop.
  [[noreturn]] static void endNow(int signal);

  // Blocks the three signals in the calling thread, for a launcher that execs the program that
  // creates the StopSignals: what arrives in between waits for it instead of ending the process.
  static void blockUntilExec();

 private:
  UniqueFd read_;
  UniqueFd write_;
  MainQueue* queue_ = nullptr;
  MainQueue::WatchId watch_ = 0;
};

}  // namespace velmira

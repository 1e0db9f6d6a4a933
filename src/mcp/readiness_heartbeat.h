// The Antigravity readiness announcement: once at start, then at every period, on a thread of
// its own, until stopped. The announcement blocks on a socket for up to the wire's time-outs,
// so stopping waits for it no longer than asked: the thread finishes on its own, holding only
// its own state.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "common/main_queue.h"

namespace velmira {

class ReadinessHeartbeat {
 public:
  // Waits for `period` or until stopped; answers false once stopped. The default waits on the
  // steady clock; tests pass one that runs on virtual time.
  using Wait = std::function<bool(Duration period)>;

  // `announce` runs on the heartbeat thread and must touch nothing but what it captures by
  // value; its failures are its own to swallow.
  ReadinessHeartbeat(std::function<void()> announce, Duration period, Wait wait = {});
  ~ReadinessHeartbeat();  // stops
  ReadinessHeartbeat(const ReadinessHeartbeat&) = delete;
  ReadinessHeartbeat& operator=(const ReadinessHeartbeat&) = delete;

  // Starts the thread: the first announcement at once. Later calls do nothing.
  void start();
  bool started() const { return started_; }
  // No announcement but the first starts after this returns: a session that ends right after
  // it listed its tools still announces the host once. Waits up to `firstGrace` for that first
  // announcement to end; one under way after that finishes in the background.
  void stop(Duration firstGrace = Duration::zero());

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
    bool announcedOnce = false;
  };

  std::function<void()> announce_;
  Duration period_;
  Wait wait_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  bool started_ = false;
};

}  // namespace velmira

#include "mcp/readiness_heartbeat.h"

#include <thread>

namespace velmira {

ReadinessHeartbeat::ReadinessHeartbeat(std::function<void()> announce, Duration period, Wait wait)
    : announce_(std::move(announce)), period_(period), wait_(std::move(wait)) {
  if (!wait_) {
    wait_ = [state = state_](Duration interval) {
      std::unique_lock lock(state->mutex);
      return !state->changed.wait_for(lock, interval, [&] { return state->stopped; });
    };
  }
}

ReadinessHeartbeat::~ReadinessHeartbeat() { stop(); }

void ReadinessHeartbeat::start() {
  if (started_) return;
  started_ = true;
  auto stopped = [state = state_] {
    std::lock_guard lock(state->mutex);
    return state->stopped;
  };
  std::thread([announce = announce_, period = period_, wait = wait_, state = state_, stopped] {
    announce();
    {
      std::lock_guard lock(state->mutex);
      state->announcedOnce = true;
    }
    state->changed.notify_all();
    while (wait(period) && !stopped()) announce();
  }).detach();
}

void ReadinessHeartbeat::stop(Duration firstGrace) {
  std::unique_lock lock(state_->mutex);
  state_->stopped = true;
  state_->changed.notify_all();
  if (started_) {
    state_->changed.wait_for(lock, firstGrace, [&] { return state_->announcedOnce; });
  }
}

}  // namespace velmira

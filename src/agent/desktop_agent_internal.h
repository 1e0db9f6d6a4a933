// Pieces of DesktopAgent shared by its two source files.
#pragma once

#include <vector>

#include "agent/desktop_agent.h"
#include "common/agent_protocol.h"

namespace velmira {

// One run of the installer, awaited by every connect that comes while it works.
struct DesktopAgent::Installation {
  bool finished = false;
  std::exception_ptr error;
  std::vector<OneShot<Unit>> waiters;

  // Completes at once when the installation has already finished.
  OneShot<Unit> wait() {
    OneShot<Unit> waiter;
    if (finished) {
      waiter.resume(Unit{});
    } else {
      waiters.push_back(waiter);
    }
    return waiter;
  }

  void finish(std::exception_ptr failure) {
    finished = true;
    error = std::move(failure);
    auto woken = std::move(waiters);
    waiters.clear();
    for (auto& waiter : woken) waiter.resume(Unit{});
  }
};

inline nlohmann::json refusal(std::string_view code) { return {{"ok", false}, {"error", code}}; }

}  // namespace velmira

// How a start meets the single-instance lock, one rule for the launcher and for the desktop
// program started on its own: it takes the lock and is the instance; or the instance holding
// the lock acknowledges its reopen request and the start ends with 0; or it says why neither
// in one line on standard error and ends with 1.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>

#include "common/unique_fd.h"

namespace velmira {

// How long a start keeps trying to hand over its request: the instance holding the lock may be
// between taking it and listening, or ending.
inline constexpr std::chrono::seconds kHandOverLimit{2};

struct InstanceStart {
  std::filesystem::path lockFile;
  std::optional<UniqueFd> lock;  // held: this start is the instance
  int exitStatus = 0;            // without the lock: how the start ends
};

enum class HeldLock {
  handOver,  // a start of the user's: the running instance is asked for its workspace
  await,     // an installed update's start: it waits for the instance it replaces to end
};

// `lockFile` names the lock (what it throws is a refusal); `held`: the lock the start already
// holds, if any (handed over by the launcher), which is then kept.
InstanceStart startInstance(const std::function<std::filesystem::path()>& lockFile,
                            std::optional<UniqueFd> held, HeldLock whenHeld, std::ostream& errors);

}  // namespace velmira

/*
 * Decides whether a start becomes the instance. A lock handed in is kept, and an update's start
 * waits for the lock. Any other start keeps trying to take the lock and asks the holder to reopen
 * between tries, until the hand-over limit runs out.
 */
#include "app/instance_start.h"

#include <chrono>
#include <exception>
#include <thread>

#include "app/reopen_channel.h"
#include "app/single_instance_lock.h"
#include "common/main_queue.h"

namespace velmira {

namespace {
constexpr auto kHandOverRetry = std::chrono::milliseconds(10);
}  // namespace

InstanceStart startInstance(const std::function<std::filesystem::path()>& lockFile,
                            std::optional<UniqueFd> held, HeldLock whenHeld, std::ostream& errors) {
  InstanceStart start;
  // Every return without the lock ends with 1, unless a reopen request was acknowledged.
  start.exitStatus = 1;
  try {
    start.lockFile = lockFile();
    if (held) {
      start.lock = std::move(held);
      return start;
    }
    if (whenHeld == HeldLock::await) {
      start.lock = awaitSingleInstanceLock(start.lockFile);
      return start;
    }
    const auto channel = reopenChannelPath(start.lockFile);
    const auto deadline = Clock::now() + kHandOverLimit;
    // Each round tries the lock first, so a holder that ends meanwhile is replaced. With 10 ms
    // pauses, the loop makes at most about 200 rounds within the 2-second limit.
    while (!(start.lock = acquireSingleInstanceLock(start.lockFile))) {
      if (sendReopenRequest(channel)) {
        start.exitStatus = 0;
        return start;
      }
      if (Clock::now() >= deadline) {
        errors << kReopenNotDelivered;
        return start;
      }
      std::this_thread::sleep_for(kHandOverRetry);
    }
  } catch (const std::exception& error) {
    errors << kNoSingleInstanceLock << error.what() << "\n";
    // After any error the caller sees no lock and exit status 1.
    start.lock.reset();
  }
  return start;
}

}  // namespace velmira

// For the lost-display tests: a display server that ends while the application waits for one of
// its answers, as when the compositor that runs XWayland goes away in the middle of a request.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>

#include "testing/platform/linux/gtk_waits.h"

namespace velmira::testing {

// Whether the main thread of `pid` is blocked in the X library's wait for a reply: a poll of
// one descriptor without a time-out (its main loop polls several, with one).
inline bool waitsForAnXReply(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string number, fds, count, timeout;
  in >> number >> fds >> count >> timeout;
  return number == "7" && count == "0x1" &&
         (timeout == "0xffffffff" || timeout == "0xffffffffffffffff");
}

// Stops the display server `server` and waits until `client` (which asks it something 60 times a
// second while its workspace is shown) waits for its answer; false when it does not within the
// limit. The server is then to be killed, never continued.
inline bool stopServerUnderARequest(pid_t server, pid_t client) {
  if (::kill(server, SIGSTOP) != 0) return false;
  using namespace std::chrono_literals;
  return runUntil([&] { return waitsForAnXReply(client); }, 10s);
}

}  // namespace velmira::testing

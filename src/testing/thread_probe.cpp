#include "testing/thread_probe.h"

#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace velmira::testing {

namespace {

// The state letter of /proc/self/task/<id>/stat ("S": asleep and interruptible, as a thread
// blocked on a futex or a socket is); none once the thread is gone. The name in parentheses
// may hold anything, so the state is read after its last ')'.
char threadState(pid_t id) {
  std::ifstream in("/proc/self/task/" + std::to_string(id) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

}  // namespace

pid_t threadId() { return ::gettid(); }

bool awaitAsleep(pid_t id, const std::function<bool()>& instead, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if ((instead && instead()) || std::chrono::steady_clock::now() >= end) return false;
    if (threadState(id) == 'S') return true;
    ::poll(nullptr, 0, 1);
  }
}

}  // namespace velmira::testing

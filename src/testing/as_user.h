// Runs a piece of a test as another user, for permission refusals (the tests run as root).
#pragma once

#include <chrono>
#include <functional>

namespace velmira::testing {

inline constexpr unsigned kNobody = 65534;

// True when the process may switch users (runs as root).
bool canSwitchUser();

// Forks; the child drops to `uid`/`gid` (supplementary groups cleared), runs `body` and exits
// with its result (an exception gives 125). Answers the child's exit status, or -1 when it
// did not exit normally.
//
// The calling process must have no other thread: a child forked while another thread holds a
// lock (the sanitizers' allocator takes none around fork) can wait on it forever. With one
// running, nothing is forked and the answer is -1, the reason on stderr. A child still running
// after `limit` is killed (-1 too), so a hung body fails its test instead of holding the run.
int runAsUser(const std::function<int()>& body, unsigned uid = kNobody, unsigned gid = kNobody,
              std::chrono::milliseconds limit = std::chrono::seconds(120));

// The number of threads this process runs now.
int threadCount();

}  // namespace velmira::testing

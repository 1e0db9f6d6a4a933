// Runs a piece of a test as another user, for permission refusals (the tests run as root).
#pragma once

#include <functional>

namespace velmira::testing {

inline constexpr unsigned kNobody = 65534;

// True when the process may switch users (runs as root).
bool canSwitchUser();

// Forks; the child drops to `uid`/`gid` (supplementary groups cleared), runs `body` and exits
// with its result (an exception gives 125). Answers the child's exit status, or -1 when it
// did not exit normally.
int runAsUser(const std::function<int()>& body, unsigned uid = kNobody, unsigned gid = kNobody);

}  // namespace velmira::testing

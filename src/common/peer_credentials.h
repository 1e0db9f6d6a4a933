// Who is at the other end of a connected Unix socket: every local channel of the application
// (agent socket, reopen request) serves or trusts only its own user.
#pragma once

#include <sys/types.h>

namespace velmira {

// True when the kernel names `user` as the peer of the connected socket `fd`; false when it
// names another user or cannot say.
bool peerIsUser(int fd, uid_t user);

}  // namespace velmira

/*
 * Asks the kernel for the socket peer's credentials with SO_PEERCRED and accepts only a full reply
 * whose uid equals `user`.
 */
#include "common/peer_credentials.h"

#include <sys/socket.h>

namespace velmira {

bool peerIsUser(int fd, uid_t user) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return length == sizeof credentials && credentials.uid == user;
}

}  // namespace velmira

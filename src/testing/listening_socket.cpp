#include "testing/listening_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>

#include "common/unix_socket_address.h"

namespace velmira::testing {

namespace {

// Room for every client a test opens at once; none of them depends on a short queue.
constexpr int kBacklog = 16;

}  // namespace

UniqueFd bindUnixSocket(std::string_view path) {
  socklen_t length = 0;
  const auto address = unixSocketAddress(path, sizeof(sockaddr_un::sun_path), length);
  if (!address) {
    errno = EINVAL;  // empty, holding a NUL, or too long for the address
    return UniqueFd();
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), length) != 0)
    return UniqueFd();
  return fd;
}

UniqueFd listenUnixSocket(std::string_view path) {
  UniqueFd fd = bindUnixSocket(path);
  if (!fd || ::listen(fd.get(), kBacklog) != 0) return UniqueFd();
  return fd;
}

UniqueFd listenLoopback(std::uint16_t port, bool reuseAddress) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int reuse = 1;
  if (fd && reuseAddress &&
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
    return UniqueFd();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), kBacklog) != 0)
    return UniqueFd();
  return fd;
}

std::uint16_t boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET)
    return 0;
  return ntohs(address.sin_port);
}

}  // namespace velmira::testing

#include "common/unix_socket_address.h"

#include <algorithm>
#include <cstring>

namespace velmira {

std::optional<sockaddr_un> unixSocketAddress(std::string_view path, std::size_t maximumBytes,
                                             socklen_t& length) {
  sockaddr_un address{};
  maximumBytes = std::min(maximumBytes, sizeof address.sun_path - 1);
  if (path.empty() || path.size() > maximumBytes || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return address;
}

}  // namespace velmira

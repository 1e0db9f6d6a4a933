// The address of a Unix socket at a path, shared by every socket this program binds or connects.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <optional>
#include <string_view>

namespace velmira {

// The address of `path` and its length (through the path's terminating NUL). None when the path
// is empty, holds a NUL byte, or is longer than `maximumBytes`; a limit beyond what the address
// holds is lowered to it.
std::optional<sockaddr_un> unixSocketAddress(std::string_view path, std::size_t maximumBytes,
                                             socklen_t& length);

}  // namespace velmira

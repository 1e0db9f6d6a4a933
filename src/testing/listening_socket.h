// Sockets tests listen on, or leave behind, so that no test builds one by hand.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/unique_fd.h"

namespace velmira::testing {

// A Unix stream socket bound at `path` but not listening: once closed, its file is what an owner
// that was killed leaves behind. Empty, errno set, when it cannot be made or bound. Safe between
// fork and exec (nothing is allocated).
UniqueFd bindUnixSocket(std::string_view path);

// A Unix stream socket listening at `path`; empty, errno set, on failure. Safe between fork and
// exec.
UniqueFd listenUnixSocket(std::string_view path);

// A TCP socket listening on 127.0.0.1:`port` (0: a port the kernel picks); empty, errno set, when
// the port is taken or the socket cannot be made. `reuseAddress` binds with SO_REUSEADDR, as
// most servers do.
UniqueFd listenLoopback(std::uint16_t port = 0, bool reuseAddress = false);

// The local port `fd` is bound to; 0 when it cannot be read.
std::uint16_t boundPort(int fd);

}  // namespace velmira::testing

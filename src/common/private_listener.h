// The one maker of private listening Unix sockets (the agent sockets, the reopen channel): a
// socket file that is this user's alone from the moment it exists, and one rule for what may be
// cleared from its path first.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/unique_fd.h"
#include "common/unix_socket_address.h"

namespace velmira {

// Which items at a socket's path are stale. Only items of this user (the effective user id) and
// never a folder ever are.
enum class StaleSocketItems {
  // A socket: what a listener that ended without removing its file leaves behind.
  sockets,
  // Anything but a folder (a socket, a link, a FIFO, a file), for a caller that holds a lock
  // which proves that no process of this user listens at the path.
  allButFolders,
};

// Removes the item at `path` when `stale` calls it stale; nothing there is fine. Throws
// std::system_error with errno: EEXIST for an item it keeps (another user's, a folder, or one
// the rule does not name), or lstat's or unlink's error. what() names `name` and the step
// ("inspect agent socket path", "remove stale agent socket").
void removeStaleSocket(const std::filesystem::path& path, StaleSocketItems stale,
                       std::string_view name);
// The same at `place`, through the folder it holds where it holds one.
void removeStaleSocket(const UnixSocketPlace& place, StaleSocketItems stale, std::string_view name);

// A Unix stream socket listening at `path` with a queue of `backlog`, close-on-exec and
// non-blocking. Its mode is set to 0600 on the socket before bind, so the file bind makes is
// private from its first moment; no path is ever chmod-ed. An item already at the path makes
// bind fail with EADDRINUSE (removeStaleSocket first where stale items are cleared). A failed
// listen removes the file bind made. Throws std::system_error with errno; what() names `name`
// and the step ("bind agent socket: Address already in use"); a path no socket address holds
// (empty, with a NUL, a file name too long) fails with ENAMETOOLONG. A path longer than an
// address holds is bound through its folder (see UnixSocketPlace).
UniqueFd listenPrivately(const std::filesystem::path& path, int backlog, std::string_view name);
// The same at `place`, for a caller that cleared stale items through the same folder first.
UniqueFd listenPrivately(const UnixSocketPlace& place, int backlog, std::string_view name);

}  // namespace velmira

// The address of a Unix socket at a path, shared by every socket this program binds or connects.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace velmira {

// The address of `path` and its length (through the path's terminating NUL). None when the path
// is empty, holds a NUL byte, or is longer than `maximumBytes`; a limit beyond what the address
// holds is lowered to it.
std::optional<sockaddr_un> unixSocketAddress(std::string_view path, std::size_t maximumBytes,
                                             socklen_t& length);

// A socket file's path made into an address that always fits. A path longer than an address
// holds (a long home) is reached through its folder, held open without following a link, as
// "/proc/self/fd/<folder>/<name>": the kernel resolves that link to the folder itself, so the
// socket is the one at `path`, and a rename of the folder cannot move it elsewhere meanwhile.
// A path that fits is used as it is and no folder is held.
class UnixSocketPlace {
 public:
  // Throws std::system_error with errno: ENAMETOOLONG when even the short form cannot hold
  // the path's file name (or the path is empty or holds a NUL), else open's error for the
  // folder. what() names `name` ("reopen channel path", "open reopen channel folder").
  UnixSocketPlace(const std::filesystem::path& path, std::string_view name);

  const sockaddr_un& address() const { return address_; }
  socklen_t length() const { return length_; }
  // The folder fstatat and unlinkat take with item(): the folder held, or AT_FDCWD.
  int folder() const;
  // The socket's path relative to folder(): its file name when the folder is held.
  const std::string& item() const { return item_; }

 private:
  UniqueFd folder_;
  std::string item_;
  sockaddr_un address_{};
  socklen_t length_ = 0;
};

}  // namespace velmira

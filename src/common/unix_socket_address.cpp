/*
 * Builds AF_UNIX addresses from paths; a path too long for sun_path is reached through a held
 * folder descriptor as /proc/self/fd/<n>/<name>. unixSocketAddress does the bounded copy for both
 * the direct and the folder form, and the constructor tries the path as it is first, opening the
 * folder only when that fails.
 */
#include "common/unix_socket_address.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace velmira {

std::optional<sockaddr_un> unixSocketAddress(std::string_view path, std::size_t maximumBytes,
                                             socklen_t& length) {
  sockaddr_un address{};
  // One byte of sun_path is kept for the terminating NUL, which the zeroed address already holds.
  maximumBytes = std::min(maximumBytes, sizeof address.sun_path - 1);
  if (path.empty() || path.size() > maximumBytes || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // The length counts that NUL: a 5-byte path gives offsetof(sockaddr_un, sun_path) + 6.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return address;
}

namespace {

[[noreturn]] void fail(int error, std::string_view before, std::string_view name,
                       std::string_view after) {
  std::string what(before);
  what += name;
  what += after;
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

UnixSocketPlace::UnixSocketPlace(const std::filesystem::path& path, std::string_view name) {
  constexpr std::size_t room = sizeof(sockaddr_un::sun_path);
  if (auto direct = unixSocketAddress(path.native(), room, length_)) {
    address_ = *direct;
    item_ = path.native();
    return;
  }
  const std::string file = path.filename().native();
  if (path.empty() || path.native().find('\0') != std::string::npos || file.empty() ||
      file == "." || file == "..")
    fail(ENAMETOOLONG, "", name, " path");
  // Refused before the folder is opened, so a name that cannot serve costs nothing.
  if (file.size() > room - 1 - std::string_view("/proc/self/fd/2147483647/").size())
    fail(ENAMETOOLONG, "", name, " path");
  const auto parent = path.parent_path();
  folder_ = UniqueFd(
      ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder_) fail(errno, "open ", name, " folder");
  item_ = file;
  // The file name is at most 82 bytes (107 less the 25 of the prefix with the widest int
  // descriptor, ten digits), so this address always fits and the dereference holds.
  const std::string through = "/proc/self/fd/" + std::to_string(folder_.get()) + "/" + file;
  address_ = *unixSocketAddress(through, room, length_);
}

int UnixSocketPlace::folder() const { return folder_ ? folder_.get() : AT_FDCWD; }

}  // namespace velmira

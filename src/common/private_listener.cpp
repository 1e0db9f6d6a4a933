/*
 * Removes stale items through a folder descriptor or from the working folder, and binds listening
 * sockets whose file is private from creation. Failures are thrown as std::system_error, with a
 * what() built from the step and the caller's name.
 */
#include "common/private_listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace velmira {
namespace {

[[noreturn]] void fail(int error, std::string_view before, std::string_view name,
                       std::string_view after = {}) {
  std::string what(before);
  what += name;
  what += after;
  throw std::system_error(error, std::generic_category(), what);
}

void removeStaleItem(int folder, const char* item, StaleSocketItems stale, std::string_view name) {
  struct stat info {};
  // AT_SYMLINK_NOFOLLOW judges a link as itself, never its target. No item at the path means
  // nothing to remove.
  if (::fstatat(folder, item, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    fail(errno, "inspect ", name, " path");
  }
  const bool removable =
      stale == StaleSocketItems::sockets ? S_ISSOCK(info.st_mode) : !S_ISDIR(info.st_mode);
  // An item this rule keeps is reported as EEXIST, the same error whichever reason keeps it.
  if (!removable || info.st_uid != ::geteuid()) fail(EEXIST, "inspect ", name, " path");
  // ENOENT is tolerated because the item may be gone between the check and the unlink.
  if (::unlinkat(folder, item, 0) != 0 && errno != ENOENT) fail(errno, "remove stale ", name);
}

}  // namespace

void removeStaleSocket(const std::filesystem::path& path, StaleSocketItems stale,
                       std::string_view name) {
  removeStaleItem(AT_FDCWD, path.c_str(), stale, name);
}

void removeStaleSocket(const UnixSocketPlace& place, StaleSocketItems stale,
                       std::string_view name) {
  removeStaleItem(place.folder(), place.item().c_str(), stale, name);
}

UniqueFd listenPrivately(const std::filesystem::path& path, int backlog, std::string_view name) {
  return listenPrivately(UnixSocketPlace(path, name), backlog, name);
}

UniqueFd listenPrivately(const UnixSocketPlace& place, int backlog, std::string_view name) {
  UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listening) fail(errno, "", name, " socket");
  // The socket file takes the socket's mode at bind (less the umask).
  if (::fchmod(listening.get(), 0600) != 0) fail(errno, "", name, " mode");
  if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&place.address()),
             place.length()) != 0) {
    fail(errno, "bind ", name);
  }
  if (::listen(listening.get(), backlog) != 0) {
    // errno is saved first because unlinkat may change it. Removing the file bind just made leaves
    // no socket file behind that no one is listening on.
    const int error = errno;
    ::unlinkat(place.folder(), place.item().c_str(), 0);
    fail(error, "listen on ", name);
  }
  return listening;
}

}  // namespace velmira

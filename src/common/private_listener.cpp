#include "common/private_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/unix_socket_address.h"

namespace velmira {
namespace {

[[noreturn]] void fail(int error, std::string_view before, std::string_view name,
                       std::string_view after = {}) {
  std::string what(before);
  what += name;
  what += after;
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

void removeStaleSocket(const std::filesystem::path& path, StaleSocketItems stale,
                       std::string_view name) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return;
    fail(errno, "inspect ", name, " path");
  }
  const bool removable =
      stale == StaleSocketItems::sockets ? S_ISSOCK(info.st_mode) : !S_ISDIR(info.st_mode);
  if (!removable || info.st_uid != ::geteuid()) fail(EEXIST, "inspect ", name, " path");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(errno, "remove stale ", name);
}

UniqueFd listenPrivately(const std::filesystem::path& path, int backlog, std::string_view name) {
  socklen_t length = 0;
  const auto address = unixSocketAddress(path.native(), sizeof(sockaddr_un::sun_path), length);
  if (!address) fail(ENAMETOOLONG, "", name, " path");
  UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listening) fail(errno, "", name, " socket");
  // The socket file takes the socket's mode at bind (less the umask).
  if (::fchmod(listening.get(), 0600) != 0) fail(errno, "", name, " mode");
  if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&*address), length) != 0) {
    fail(errno, "bind ", name);
  }
  if (::listen(listening.get(), backlog) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    fail(error, "listen on ", name);
  }
  return listening;
}

}  // namespace velmira

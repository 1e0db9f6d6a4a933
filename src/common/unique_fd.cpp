/*
 * Closes owned descriptors without disturbing errno, turns errno values into std::system_error,
 * and writes byte buffers in full, retrying interrupted writes.
 */
#include "common/unique_fd.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velmira {

void UniqueFd::reset(int fd) noexcept {
  // Resetting to the descriptor already held keeps it open rather than closing the one that is
  // then kept.
  if (fd_ >= 0 && fd_ != fd) {
    const int saved = errno;
    // Linux releases the descriptor even when close reports EINTR: never retry.
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

void throwErrno(const char* what) { throwErrno(errno, what); }

void throwErrno(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

bool tryWriteAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A short write moves past the bytes taken and loops for the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void writeAll(int fd, std::string_view bytes) {
  if (!tryWriteAll(fd, bytes)) throwErrno("write");
}

}  // namespace velmira

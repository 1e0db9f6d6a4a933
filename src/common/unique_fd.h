// An owned file descriptor, and the errno rule: a failure is captured before anything else
// (a close included) can overwrite errno.
#pragma once

#include <memory>
#include <string_view>

namespace velmira {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  // Gives up ownership without closing.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the owned descriptor (errno is preserved across the close) and takes `fd`.
  void reset(int fd = -1) noexcept;
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

// Shared ownership, for handles copied into tasks: closed when the last copy goes.
using SharedFd = std::shared_ptr<UniqueFd>;
inline SharedFd makeSharedFd(UniqueFd fd) { return std::make_shared<UniqueFd>(std::move(fd)); }

// Throws std::system_error (generic category) from the current errno, read first.
[[noreturn]] void throwErrno(const char* what);
// Throws std::system_error from an errno value captured earlier.
[[noreturn]] void throwErrno(int error, const char* what);

// write() until every byte is out; EINTR is retried, anything else throws std::system_error.
void writeAll(int fd, std::string_view bytes);
// The same for a writer with nothing better to do on failure than stop: false, errno set.
bool tryWriteAll(int fd, std::string_view bytes) noexcept;

}  // namespace velmira

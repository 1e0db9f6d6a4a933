#include "app/single_instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/app_identity.h"

namespace velmira {

namespace {

// The lock file opened for locking. Non-blocking, so that a FIFO at the name cannot hold the
// start; throws for what cannot be opened or is no regular file.
UniqueFd openLockFile(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) {
    const int error = errno;
    throw std::system_error(error, std::generic_category(),
                            "single-instance lock " + file.string());
  }
  if (!S_ISREG(info.st_mode))
    throw std::system_error(EINVAL, std::generic_category(),
                            "single-instance lock " + file.string() + " is no regular file");
  return fd;
}

}  // namespace

std::optional<UniqueFd> acquireSingleInstanceLock(const std::filesystem::path& file) {
  UniqueFd fd = openLockFile(file);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return fd;
}

std::filesystem::path singleInstanceLockFile(const std::filesystem::path& folder,
                                             const std::optional<std::string>& identifier) {
  return folder / (identifier.value_or(std::string(kFallbackApplicationIdentifier)) + ".lock");
}

std::optional<UniqueFd> adoptSingleInstanceLock(int fd, const std::filesystem::path& file) {
  struct stat held {
  }, named{};
  if (fd < 0 || ::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) return std::nullopt;
  if (::lstat(file.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino)
    return std::nullopt;
  // Held through this open file already, the lock is granted again at once; one held through
  // another open file (another instance) is refused.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::nullopt;
  return UniqueFd(fd);
}

UniqueFd awaitSingleInstanceLock(const std::filesystem::path& file) {
  UniqueFd fd = openLockFile(file);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    const int error = errno;
    if (error != EINTR)
      throw std::system_error(error, std::generic_category(),
                              "single-instance lock " + file.string());
  }
  return fd;
}

void awaitFormerSingleInstanceLock(const std::filesystem::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
    return;
  while (::flock(fd.get(), LOCK_SH) != 0 && errno == EINTR) {
  }
}

}  // namespace velmira

#include "app/single_instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>

namespace velmira {

std::optional<UniqueFd> acquireSingleInstanceLock(const std::filesystem::path& file) {
  UniqueFd fd(open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::nullopt;
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return fd;
}

}  // namespace velmira

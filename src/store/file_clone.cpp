// The one place that uses the Linux clone ioctl.
#include "store/file_clone.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmira {

UniqueFd cloneFileAt(int source, int directory, const std::string& name, mode_t mode) {
  UniqueFd output(::openat(directory, name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
  if (!output) return UniqueFd();
  // A clone keeps its source's permission bits exactly; creation alone would apply the umask.
  if (::fchmod(output.get(), mode & 0777) != 0 || ::ioctl(output.get(), FICLONE, source) != 0) {
    ::unlinkat(directory, name.c_str(), 0);
    return UniqueFd();
  }
  return output;
}

}  // namespace velmira

/*
 * The process's open descriptors are counted by listing /proc/self/fd.
 */
#include "testing/descriptors.h"

#include <dirent.h>

namespace velmira::testing {

std::size_t openDescriptors() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

}  // namespace velmira::testing

// A mount namespace of the calling thread's own for the life of the object (the caller is
// root), so that a test may mount over the machine's own files (/dev/fuse, /etc/fuse.conf,
// /run) and what it mounts vanishes with it. The thread goes back to the namespace it had.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/unique_fd.h"
#include "testing/temp_dir.h"

namespace velmira::testing {

class PrivateMounts {
 public:
  PrivateMounts() : before_(::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC)) {
    entered_ = before_ && ::unshare(CLONE_NEWNS) == 0;
    entered_ = entered_ && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }
  ~PrivateMounts() {
    if (before_) ::setns(before_.get(), CLONE_NEWNS);
  }
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;

  bool entered() const { return entered_; }

  // Every user may open /dev/fuse, and fuse.conf allows `allow_other`, as on a machine whose
  // administrator set user_allow_other; the machine's own files stay as they are.
  bool openFuseToEveryone() {
    const auto node = folder_ / "fuse";
    const auto conf = folder_ / "fuse.conf";
    struct stat fuse {};
    if (::stat("/dev/fuse", &fuse) != 0 ||
        ::mknod(node.c_str(), S_IFCHR | 0666, fuse.st_rdev) != 0 ||
        ::chmod(node.c_str(), 0666) != 0)
      return false;
    writeFile(conf, "user_allow_other\n");
    return bind(node, "/dev/fuse") && bind(conf, "/etc/fuse.conf");
  }
  // An empty tmpfs at `point` (here only).
  static bool emptyTmpfs(const std::filesystem::path& point) {
    return ::mount("tmpfs", point.c_str(), "tmpfs", 0, "mode=0755") == 0;
  }

 private:
  static bool bind(const std::filesystem::path& from, const char* to) {
    return ::mount(from.c_str(), to, nullptr, MS_BIND, nullptr) == 0;
  }

  UniqueFd before_;
  bool entered_ = false;
  TempDir folder_;
};

}  // namespace velmira::testing

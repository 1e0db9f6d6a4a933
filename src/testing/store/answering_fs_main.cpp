// A FUSE file system over a backing folder whose answers a test chooses, so the store can be
// tried on the storage people have: network and FUSE mounts without folder flushes, FAT-like
// drivers without file modes, and time stamps in whole seconds.
//
//   answering-fs BACKING MOUNTPOINT [--fsyncdir=ERRNO] [--chmod=ERRNO] [--whole-seconds]
//                [--fsname=NAME] [--allow-other]
//
// ERRNO is a number; 0 (the default) passes the call through. NAME is the source the mount
// table shows (answering-fs by default), as any FUSE mount's owner may choose it. It runs in the
// foreground until it is unmounted (fusermount3 -u) or signalled.
#define FUSE_USE_VERSION 35
#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace answering {

// The options main parses; every callback reads them. `backing` is the descriptor of the backing
// folder, and each path call resolves relative to it. `fsyncdir` and `chmod` hold an errno number
// to answer, where 0 passes the call through.
struct Answers {
  int backing = -1;
  int fsyncdir = 0;
  int chmod = 0;
  bool wholeSeconds = false;
  std::string fsname = "answering-fs";
  bool allowOther = false;
};
// Set once by main before fuse_main starts. The server runs single-threaded (-s), so callbacks
// never use it at the same time.
Answers answers;

// FUSE paths start with "/"; the backing folder takes them relative.
const char* relative(const char* path) { return path[1] == '\0' ? "." : path + 1; }

// Turns a system call's -1 and errno into FUSE's negative errno; a non-negative value such as a
// byte count passes unchanged.
int result(int value) { return value < 0 ? -errno : value; }
// `fh` holds the descriptor that open or create stored.
int handle(const fuse_file_info* info) { return static_cast<int>(info->fh); }

// With --whole-seconds the nanoseconds of all three times are dropped, e.g. 12.345 s reads as 12
// s.
void coarsen(struct stat* status) {
  if (!answers.wholeSeconds) return;
  status->st_atim.tv_nsec = 0;
  status->st_mtim.tv_nsec = 0;
  status->st_ctim.tv_nsec = 0;
}

// A handle, when FUSE gives one, is stat'ed through its descriptor, so it still answers after its
// name is renamed or unlinked. A path is stat'ed without following a final symlink, so a link
// reports itself.
int getattr(const char* path, struct stat* status, fuse_file_info* info) {
  const int done = info != nullptr
                       ? ::fstat(handle(info), status)
                       : ::fstatat(answers.backing, relative(path), status, AT_SYMLINK_NOFOLLOW);
  if (done != 0) return -errno;
  coarsen(status);
  return 0;
}

int readlink(const char* path, char* buffer, size_t size) {
  // Reads at most size - 1 bytes to leave room for the terminator FUSE expects; a longer target
  // comes back cut short.
  const ssize_t length = ::readlinkat(answers.backing, relative(path), buffer, size - 1);
  if (length < 0) return -errno;
  buffer[length] = '\0';
  return 0;
}

int mkdir(const char* path, mode_t mode) {
  return result(::mkdirat(answers.backing, relative(path), mode));
}
// Flag 0 removes only non-folders; rmdir passes AT_REMOVEDIR for folders.
int unlink(const char* path) { return result(::unlinkat(answers.backing, relative(path), 0)); }
int rmdir(const char* path) {
  return result(::unlinkat(answers.backing, relative(path), AT_REMOVEDIR));
}
int symlink(const char* target, const char* path) {
  return result(::symlinkat(target, answers.backing, relative(path)));
}
// The flags, e.g. RENAME_NOREPLACE or RENAME_EXCHANGE, go to renameat2 as they come.
int rename(const char* from, const char* to, unsigned int flags) {
  return result(::renameat2(answers.backing, relative(from), answers.backing, relative(to), flags));
}

int chmod(const char* path, mode_t mode, fuse_file_info* info) {
  // A nonzero --chmod=N answers -N before the backing folder is touched, as a driver without file
  // modes does.
  if (answers.chmod != 0) return -answers.chmod;
  return result(info != nullptr ? ::fchmod(handle(info), mode)
                                : ::fchmodat(answers.backing, relative(path), mode, 0));
}

// The handle is ignored; ownership is always changed by path, without following a final symlink.
int chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  return result(::fchownat(answers.backing, relative(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int truncate(const char* path, off_t size, fuse_file_info* info) {
  if (info != nullptr) return result(::ftruncate(handle(info), size));
  // With no open handle, the file is opened for writing only long enough to truncate it.
  const int fd = ::openat(answers.backing, relative(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int done = result(::ftruncate(fd, size));
  ::close(fd);
  return done;
}

int utimens(const char* path, const struct timespec times[2], fuse_file_info* info) {
  return result(info != nullptr
                    ? ::futimens(handle(info), times)
                    : ::utimensat(answers.backing, relative(path), times, AT_SYMLINK_NOFOLLOW));
}

int open(const char* path, fuse_file_info* info) {
  // O_NOFOLLOW makes a symlink at the final name fail (ELOOP) instead of opening its target. The
  // descriptor lives in `fh` until release closes it.
  const int fd = ::openat(answers.backing, relative(path), info->flags | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -errno;
  info->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int create(const char* path, mode_t mode, fuse_file_info* info) {
  const int fd =
      ::openat(answers.backing, relative(path), info->flags | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return -errno;
  info->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
  // The ssize_t count is narrowed to int; -1 becomes -errno.
  return result(static_cast<int>(::pread(handle(info), buffer, size, offset)));
}

int write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* info) {
  return result(static_cast<int>(::pwrite(handle(info), buffer, size, offset)));
}

// Always reports the backing folder's file system, whatever the path.
int statfs(const char*, struct statvfs* status) {
  return result(::fstatvfs(answers.backing, status));
}

int release(const char*, fuse_file_info* info) {
  ::close(handle(info));
  return 0;
}

// The datasync flag is ignored: every call does a full fsync.
int fsync(const char*, int, fuse_file_info* info) { return result(::fsync(handle(info))); }

int opendir(const char* path, fuse_file_info* info) {
  const int fd = ::openat(answers.backing, relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // errno is saved before close can change it.
    const int error = errno;
    ::close(fd);
    return -error;
  }
  // The DIR pointer itself is kept in `fh` for readdir, fsyncdir and releasedir.
  info->fh = reinterpret_cast<std::uint64_t>(dir);
  return 0;
}

int readdir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* info,
            fuse_readdir_flags) {
  DIR* dir = reinterpret_cast<DIR*>(info->fh);
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  return 0;
}

int releasedir(const char*, fuse_file_info* info) {
  ::closedir(reinterpret_cast<DIR*>(info->fh));
  return 0;
}

int fsyncdir(const char*, int, fuse_file_info* info) {
  // A nonzero --fsyncdir=N answers -N, as mounts without folder flushes do; otherwise the DIR's
  // descriptor is fsync'ed.
  if (answers.fsyncdir != 0) return -answers.fsyncdir;
  return result(::fsync(::dirfd(reinterpret_cast<DIR*>(info->fh))));
}

void* init(fuse_conn_info*, fuse_config* config) {
  // Every answer comes from the backing folder as it is now: no caches between the kernel and
  // this program, so a test sees each change at once.
  config->attr_timeout = 0;
  config->entry_timeout = 0;
  config->negative_timeout = 0;
  // Inode numbers come from the backing folder instead of ones FUSE makes up.
  config->use_ino = 1;
  return nullptr;
}

// Base 10; text that is not a number gives 0, which passes the call through.
int number(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

}  // namespace answering

using answering::answers;
using answering::number;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s BACKING MOUNTPOINT [--fsyncdir=N] [--chmod=N] [--whole-seconds] "
                 "[--fsname=NAME] [--allow-other]\n",
                 argv[0]);
    return 2;
  }
  // O_DIRECTORY makes a BACKING that is not a folder fail here, before anything is mounted.
  answers.backing = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (answers.backing < 0) {
    std::perror(argv[1]);
    return 1;
  }
  // Options start after BACKING and MOUNTPOINT; an unknown one ends the program with status 2.
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (option.starts_with("--fsyncdir=")) {
      // 11 is the length of "--fsyncdir="; 8 and 9 below are those of "--chmod=" and "--fsname=".
      answers.fsyncdir = number(argv[i] + 11);
    } else if (option.starts_with("--chmod=")) {
      answers.chmod = number(argv[i] + 8);
    } else if (option == "--whole-seconds") {
      answers.wholeSeconds = true;
    } else if (option.starts_with("--fsname=")) {
      answers.fsname = option.substr(9);
    } else if (option == "--allow-other") {
      answers.allowOther = true;
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }

  // Value-initialized, so each operation not set below stays null.
  fuse_operations operations{};
  operations.getattr = answering::getattr;
  operations.readlink = answering::readlink;
  operations.mkdir = answering::mkdir;
  operations.unlink = answering::unlink;
  operations.rmdir = answering::rmdir;
  operations.symlink = answering::symlink;
  operations.rename = answering::rename;
  operations.chmod = answering::chmod;
  operations.chown = answering::chown;
  operations.truncate = answering::truncate;
  operations.utimens = answering::utimens;
  operations.open = answering::open;
  operations.create = answering::create;
  operations.read = answering::read;
  operations.write = answering::write;
  operations.statfs = answering::statfs;
  operations.release = answering::release;
  operations.fsync = answering::fsync;
  operations.opendir = answering::opendir;
  operations.readdir = answering::readdir;
  operations.releasedir = answering::releasedir;
  operations.fsyncdir = answering::fsyncdir;
  operations.init = answering::init;

  // FUSE's own command line: -f keeps it in the foreground, -s makes it single-threaded, -o
  // carries the mount options, and the mount point comes last.
  char foreground[] = "-f";
  char single[] = "-s";
  char option[] = "-o";
  // With the defaults this is "fsname=answering-fs,subtype=answering".
  std::string names = "fsname=" + answers.fsname + ",subtype=answering";
  if (answers.allowOther) names += ",allow_other";
  std::vector<char*> arguments = {argv[0], foreground, single, option, names.data(), argv[2]};
  // fuse_main returns once the file system is unmounted or the program is signalled.
  return fuse_main(static_cast<int>(arguments.size()), arguments.data(), &operations, nullptr);
}

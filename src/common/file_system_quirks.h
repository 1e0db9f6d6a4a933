// Where file systems answer a save differently from a local disk, and what the small-file
// layer and the store's save do about it: one block per workaround, with its trigger, the file
// systems it concerns, the test that holds it and when it can go.
#pragma once

#include <sys/stat.h>

#include <cerrno>

namespace velmira::file_system_quirks {

// Folders that cannot be flushed.
// Trigger: fsync of an open folder fails with EINVAL.
// File systems: some network and FUSE ones (they have no folder flush to offer).
// Workaround: there is nothing more to make durable, so the flush counts as done; any other
// error (EIO) still fails, as the rename before it may not be on the disk.
// Held by: atomic_save_storage_test
// (StorageSaveTest.AFolderFlushThatIsNotSupportedStillCommitsAndAnEioFails).
// Can go: never; such a file system has no folder flush.
inline bool folderFlushUnsupported(int error) { return error == EINVAL; }

// File systems without file modes.
// Trigger: fchmod of a file this process just created fails with ENOSYS (fusefat), EOPNOTSUPP,
// or EPERM (vfat, exfat, and FUSE drivers whose owner and modes are mount options).
// Workaround: the save goes on with the modes the mount gives; where modes exist they are
// kept exactly.
// Held by: atomic_save_storage_test
// (StorageSaveTest.ASaveGoesOnWhereTheFileSystemHoldsNoModesAndKeepsExactBitsWhereItDoes).
// Can go: never; such a file system holds no modes.
inline bool modesUnsupported(int error) {
  return error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

// Whole-second time stamps.
// Trigger: a target whose modification and change times have no fraction of a second.
// File systems: exFAT through FUSE, sshfs.
// Workaround: a same-size rewrite within the second the target last changed would leave its
// identity as it was, so the save compares such a target by content where it is small, and
// waits until the file system's clock has left that second where it is large (atomic_save.cpp).
// Held by: atomic_save_storage_test (StorageSaveTest.WholeSecondTimes…).
// Can go: never for these file systems; a target with finer stamps skips it already.
inline bool wholeSecondStamps(const struct stat& target) {
  return target.st_mtim.tv_nsec == 0 && target.st_ctim.tv_nsec == 0;
}

}  // namespace velmira::file_system_quirks

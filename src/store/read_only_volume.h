// Whether a volume has turned read-only under its mounts: ext4 that met an error and remounted
// itself read-only ("errors=remount-ro") says so only in its super options in the mount table,
// while access() still answers that its folders are writable.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace velmira {

// True when a line of /proc/self/mountinfo for `device` carries "ro" or "emergency_ro" among
// its super options. Reads the table alone, never the mounts.
bool volumeReadOnly(dev_t device);

// The same for the text of a mount table (for tests).
bool volumeReadOnly(std::string_view mountinfo, dev_t device);

}  // namespace velmira

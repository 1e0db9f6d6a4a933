// Which volume holds an item, told apart from every other volume however it is mounted: the
// file-system UUID (from udev's database, or read from the device by libblkid) of the device
// or image file behind the item's mount, and the item's path from that file system's root.
// A volume mounted again (another USB port, another loop device, another mount point) keeps
// both; another volume at the same mount point has another UUID.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/unique_fd.h"

namespace velmira {

// A field of /proc/self/mountinfo as it names the item: the kernel writes space, tab, newline
// and backslash there as a backslash and three octal digits.
std::string unescapeMountField(const std::string& field);

struct VolumePlace {
  std::string volume;        // "UUID=" and the file system's UUID
  std::string pathInVolume;  // absolute, from the file system's root
  // The file system numbers its inodes on the disk (ext2/3/4, btrfs, XFS), so an inode number
  // names one item across mounts; FAT, exFAT and most FUSE file systems number them afresh.
  bool inodesKept = false;
};

class VolumeIdentities {
 public:
  // Where `path` (absolute) lives; none when its mount's volume has no identity of its own
  // (tmpfs, overlays, network and most FUSE file systems) or the path cannot be examined.
  std::optional<VolumePlace> placeOf(const std::string& path);

  // The path at which `pathInVolume` of `volume` exists now, among the mounts of that volume;
  // `hint` (where it was) is tried first. None when no mount of the volume holds it.
  std::optional<std::string> locate(const std::string& volume, const std::string& pathInVolume,
                                    const std::string& hint);

  struct Mount;  // one line of mountinfo

 private:
  struct Table;  // the mounts as last read, and the volumes probed among them
  // The mount table, read again only once the kernel says it changed (a change wakes a poll of
  // the open mountinfo), so that resolving a grant costs a poll, not a parse of every mount
  // and a probe of a device.
  std::shared_ptr<Table> table();
  std::optional<std::string> volumeOf(const Mount& mount);

  std::mutex mutex_;
  UniqueFd mountTable_;
  std::shared_ptr<Table> table_;
};

}  // namespace velmira

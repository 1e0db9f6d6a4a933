// Which volume holds an item, told apart from every other volume however it is mounted: the
// file-system UUID (from udev's database, or read from the device by libblkid) of the device
// or image file behind the item's mount, and the item's path from that file system's root.
// A volume mounted again (another USB port, another loop device, another mount point) keeps
// both; another volume at the same mount point has another UUID. The user's own FUSE mount
// without a UUID is named by its type and its source (sshfs's user@host:/path, a driver's
// fsname=), which a remount of the same source keeps.
//
// Only the user's volumes count: another user's FUSE mount (its user_id=), and a device, image
// or loop device's backing file that another user owns, have no identity here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"

namespace velmira {

// A field of /proc/self/mountinfo as it names the item: the kernel writes space, tab, newline
// and backslash there as a backslash and three octal digits.
std::string unescapeMountField(const std::string& field);

struct VolumePlace {
  std::string volume;        // "UUID=" and the file system's UUID, or "SOURCE=" type, " ", source
  std::string pathInVolume;  // absolute, from the file system's root
  // The file system numbers its inodes on the disk (ext2/3/4, btrfs, XFS), so an inode number
  // names one item across mounts; FAT, exFAT and most FUSE file systems number them afresh.
  bool inodesKept = false;
};

// Where a volume's item is now.
struct VolumeSearch {
  enum class Outcome {
    found,      // `path`
    missing,    // no mount of the volume holds it
    ambiguous,  // more than one volume carries the identity: none can be told to be the one
  };
  Outcome outcome = Outcome::missing;
  std::string path;
};

class VolumeIdentities {
 public:
  // `mountTable` is the kernel's table of this process's mounts; tests name another file.
  explicit VolumeIdentities(std::string mountTable = "/proc/self/mountinfo")
      : mountTablePath_(std::move(mountTable)) {}

  // Where `path` (absolute) lives; none when its mount's volume has no identity of its own
  // (tmpfs, overlays, another user's mount) or the path cannot be examined. Throws
  // FileStepError when the mount table cannot be read.
  std::optional<VolumePlace> placeOf(const std::string& path);

  // Where `pathInVolume` of `volume` exists now. `hint` (where it was) is taken when the volume
  // is there; elsewhere only a single volume with that identity is taken, and never one seen
  // beside the volume (a copy). What the search asks of other mounts comes from the mount
  // table alone: only a mount whose line could be the volume is examined, so no other mount
  // (a hung one) is touched. Throws FileStepError when the mount table cannot be read.
  VolumeSearch locate(const std::string& volume, const std::string& pathInVolume,
                      const std::string& hint);

  struct Mount;  // one line of mountinfo

 private:
  struct Table;  // the mounts as last read, and the volumes probed among them
  struct Seen;   // the table in which a volume was last found, and its device
  // The mount table, read again only once the kernel says it changed (a change wakes a poll of
  // the open mountinfo), so that resolving a grant costs a poll, not a parse of every mount
  // and a probe of a device.
  std::shared_ptr<Table> table();
  std::optional<std::string> volumeOf(const Mount& mount);
  std::optional<std::string> volumeOfDevice(const std::shared_ptr<Table>& table,
                                            const Mount& mount);
  bool seenBeside(const std::string& volume, const std::vector<const Mount*>& mounts);

  std::string mountTablePath_;
  std::mutex mutex_;
  UniqueFd mountTable_;
  std::shared_ptr<Table> table_;
  // Volumes by the never reused id of the mount (statx's unique mount id): a mount's volume
  // stays what it is, so a change elsewhere in the table costs no probe of it again.
  std::map<std::uint64_t, std::optional<std::string>> byUniqueMount_;
  std::map<std::string, std::shared_ptr<Seen>> seen_;
  // Volumes seen on two devices at once: a copy cannot be told from the original.
  std::set<std::string> duplicated_;
};

}  // namespace velmira

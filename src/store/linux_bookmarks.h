// Bookmarks on Linux: an opaque, versioned record of an absolute path, the identity (device and
// inode) of the item found there when the bookmark was made and, where its volume has one, the
// volume's identity and the item's path within it (volume_identity.h).
//
// Resolution follows the volume: at the recorded path when the volume is there, otherwise
// wherever a single volume of that identity is mounted now (another device number, another
// mount point) the item at its path within the volume is the bookmarked one; where the file
// system keeps inode numbers across mounts, only if the inode is the same. Two volumes of that
// identity elsewhere (a stick and its copy), another volume (or none) at the recorded path,
// another item there on an inode-keeping volume, and an item owned neither by the user nor by
// the item's recorded owner are stale.
// An item on a volume without an identity (tmpfs, network and most FUSE file systems), and
// every version-1 record, is found at its recorded path by device and inode as before. Nothing
// there is a failure. A moved item cannot be followed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bookmarks.h"
#include "store/volume_identity.h"

namespace velmira {

struct BookmarkRecord {
  std::string path;  // absolute, as bytes
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string volume;        // empty: the volume has no identity (and in version-1 records)
  std::string pathInVolume;  // absolute; empty without a volume
  bool inodesKept = false;
  // Who owned the item when it was granted (none in records before version 3): the item found
  // later must be the user's own or still that owner's.
  std::optional<std::uint32_t> owner;
  friend bool operator==(const BookmarkRecord&, const BookmarkRecord&) = default;
};

// Layout, version 3: "VBMK", the byte 3, device and inode as little-endian 64-bit numbers, a
// flags byte (1: inodes kept), the owner as a little-endian 32-bit number, then three strings,
// each a little-endian 32-bit length and its bytes: the path, the volume, the path within the
// volume. Nothing may follow. Version 2 (written for a record without an owner, and read) is
// the same without the owner; version 1 (still read): "VBMK", the byte 1, device, inode, the
// path's length and bytes.
std::string encodeBookmark(const BookmarkRecord& record);
// None for anything but a complete version-1 or version-2 record of an absolute path without
// NUL (and, with a volume, an absolute path within it).
std::optional<BookmarkRecord> decodeBookmark(std::string_view bytes);

class LinuxBookmarks final : public Bookmarks {
 public:
  LinuxBookmarks() = default;
  // Volumes told apart by the mount table in `mountTable` (tests).
  explicit LinuxBookmarks(std::string mountTable) : volumes_(std::move(mountTable)) {}

  // Both throw FileStepError when the mount table cannot be read: no volume is taken for
  // unplugged on a guess.
  // None unless `path` is absolute and something exists there.
  std::optional<std::string> create(const std::filesystem::path& path) override;
  // The device and inode answered are those of the item found now, for the opener's check.
  std::optional<ResolvedBookmark> resolve(const std::string& bookmark) override;

 private:
  VolumeIdentities volumes_;
};

}  // namespace velmira

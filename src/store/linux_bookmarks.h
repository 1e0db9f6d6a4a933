// Bookmarks on Linux: an opaque, versioned record of an absolute path and the identity
// (device and inode) of the item found there when the bookmark was made. Resolution looks at
// the same path again without following a final link: a different item there (the folder was
// replaced, or swapped for a link) is stale; nothing there is a failure. A moved folder cannot
// be followed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bookmarks.h"

namespace velmira {

struct BookmarkRecord {
  std::string path;  // absolute, as bytes
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const BookmarkRecord&, const BookmarkRecord&) = default;
};

// Layout, version 1: "VBMK", the byte 1, device and inode as little-endian 64-bit numbers,
// the path's length as a little-endian 32-bit number, the path's bytes. Nothing may follow.
std::string encodeBookmark(const BookmarkRecord& record);
// None for anything but a complete version-1 record of an absolute path without NUL.
std::optional<BookmarkRecord> decodeBookmark(std::string_view bytes);

class LinuxBookmarks final : public Bookmarks {
 public:
  // None unless `path` is absolute and something exists there.
  std::optional<std::string> create(const std::filesystem::path& path) override;
  std::optional<ResolvedBookmark> resolve(const std::string& bookmark) override;
};

}  // namespace velmira

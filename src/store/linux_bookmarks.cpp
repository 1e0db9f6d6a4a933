/*
 * Encodes a bookmark record as bytes: a magic prefix, a version byte, the 8-byte device and inode,
 * then, depending on the version, a flags byte, the owner's uid and three length-prefixed strings
 * (path, volume, path within the volume), all little-endian. Decoding rejects any wrong prefix,
 * version, flag, length, relative path or trailing byte. create lstats a path and records its
 * identity, its owner and, when one is found, its volume placement. resolve decodes a bookmark and
 * checks that the item still has the recorded identity; when a volume was recorded, it first
 * locates the item on that volume. A changed item comes back marked stale rather than as none.
 */
#include "store/linux_bookmarks.h"

#include <sys/stat.h>
#include <unistd.h>

namespace velmira {
namespace {

constexpr std::string_view kMagic = "VBMK";
// Version 1 has no flags and no strings after the path. Version 2 adds the flags byte and the
// volume strings. Version 3 also adds the owner's uid. The encoder writes only 2 or 3.
constexpr char kFirstVersion = 1;
constexpr char kSecondVersion = 2;
constexpr char kVersion = 3;
// 4 + 1 + 8 + 8 = 21 bytes (magic, version, device, inode): the shortest input that decodeBookmark
// reads without further length checks.
constexpr std::size_t kIdentities = kMagic.size() + 1 + 8 + 8;
// The only flag bit that is defined; any other set bit makes the record invalid.
constexpr char kInodesKept = 1;
// Well above PATH_MAX; a longer length field is corrupt, not a path.
constexpr std::uint32_t kMaximumPath = 1 << 16;

// Appends the value low byte first; for example, a uint32 of 0x0102 becomes bytes 02 01 00 00.
template <typename T>
void put(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff));
}

// Reads back what put wrote. It does no bounds check of its own, so the caller must know that
// sizeof(T) bytes exist at `at`.
template <typename T>
T take(std::string_view bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return static_cast<T>(value);
}

// A 4-byte length followed by the raw bytes, with no terminator.
void putString(std::string& out, const std::string& text) {
  put<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// The string at `at`, which moves past it; none when it runs past the end or is too long.
std::optional<std::string> takeString(std::string_view bytes, std::size_t& at) {
  if (bytes.size() - at < 4) return std::nullopt;
  const auto length = take<std::uint32_t>(bytes, at);
  at += 4;
  // The length is checked against the bytes that remain; for example, a length of 10 with 6 bytes
  // left gives none, and `at` is then left just past the length field.
  if (length > kMaximumPath || bytes.size() - at < length) return std::nullopt;
  std::string text(bytes.substr(at, length));
  at += length;
  return text;
}

bool absolutePath(const std::string& path) {
  // The path is later passed to lstat as a C string, so an embedded NUL is refused.
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string::npos;
}

}  // namespace

std::string encodeBookmark(const BookmarkRecord& record) {
  std::string out;
  // 13 covers the flags byte and the three 4-byte length fields; the owner's 4 bytes are not
  // counted.
  out.reserve(kIdentities + 13 + record.path.size() + record.volume.size() +
              record.pathInVolume.size());
  out.append(kMagic);
  // Version 3 only when an owner is set, because only that version has the owner field.
  out.push_back(record.owner ? kVersion : kSecondVersion);
  put<std::uint64_t>(out, record.device);
  put<std::uint64_t>(out, record.inode);
  out.push_back(record.inodesKept ? kInodesKept : 0);
  if (record.owner) put<std::uint32_t>(out, *record.owner);
  putString(out, record.path);
  putString(out, record.volume);
  putString(out, record.pathInVolume);
  return out;
}

std::optional<BookmarkRecord> decodeBookmark(std::string_view bytes) {
  // The size check comes first so that the device and inode reads below stay in range.
  if (bytes.size() < kIdentities || bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  const char version = bytes[kMagic.size()];
  if (version != kFirstVersion && version != kSecondVersion && version != kVersion)
    return std::nullopt;
  std::size_t at = kMagic.size() + 1;
  BookmarkRecord record;
  record.device = take<std::uint64_t>(bytes, at);
  record.inode = take<std::uint64_t>(bytes, at + 8);
  at += 16;
  if (version != kFirstVersion) {
    // Versions 2 and 3 need the flags byte; input that ends here is rejected.
    if (at == bytes.size()) return std::nullopt;
    const char flags = bytes[at++];
    if ((flags & ~kInodesKept) != 0) return std::nullopt;
    record.inodesKept = flags == kInodesKept;
  }
  if (version == kVersion) {
    if (bytes.size() - at < 4) return std::nullopt;
    record.owner = take<std::uint32_t>(bytes, at);
    at += 4;
  }
  const auto path = takeString(bytes, at);
  if (!path || !absolutePath(*path)) return std::nullopt;
  record.path = *path;
  if (version != kFirstVersion) {
    auto volume = takeString(bytes, at);
    auto inside = takeString(bytes, at);
    if (!volume || !inside) return std::nullopt;
    // Without a volume, the path within the volume must be empty and inodesKept must be off; with
    // a volume, the path within it must be absolute.
    if (volume->empty() ? !inside->empty() || record.inodesKept : !absolutePath(*inside))
      return std::nullopt;
    record.volume = std::move(*volume);
    record.pathInVolume = std::move(*inside);
  }
  // Any trailing byte makes the whole record invalid.
  if (at != bytes.size()) return std::nullopt;
  return record;
}

std::optional<std::string> LinuxBookmarks::create(const std::filesystem::path& path) {
  const std::string text = path.string();
  // Only absolute paths that fit the decoder's length limit are accepted, so every bookmark made
  // here decodes again.
  if (text.empty() || text.front() != '/' || text.size() > kMaximumPath) return std::nullopt;
  struct stat status {};
  // lstat, so a link is recorded as the link itself, matching the lstat calls in resolve.
  if (::lstat(text.c_str(), &status) != 0) return std::nullopt;
  BookmarkRecord record{text, static_cast<std::uint64_t>(status.st_dev),
                        static_cast<std::uint64_t>(status.st_ino)};
  record.owner = static_cast<std::uint32_t>(status.st_uid);
  if (const auto place = volumes_.placeOf(text)) {
    record.volume = place->volume;
    record.pathInVolume = place->pathInVolume;
    record.inodesKept = place->inodesKept;
  }
  return encodeBookmark(record);
}

std::optional<ResolvedBookmark> LinuxBookmarks::resolve(const std::string& bookmark) {
  const auto record = decodeBookmark(bookmark);
  if (!record) return std::nullopt;
  struct stat status {};
  // Stale answer that reuses the recorded path and identity; it is returned when the item is
  // present but cannot be shown to be the same one.
  const ResolvedBookmark stale{record->path, true, record->device, record->inode};
  // No volume recorded: the item is judged by its path alone, and a changed device or inode marks
  // it stale instead of failing.
  if (record->volume.empty()) {
    if (::lstat(record->path.c_str(), &status) != 0) return std::nullopt;
    const bool same = static_cast<std::uint64_t>(status.st_dev) == record->device &&
                      static_cast<std::uint64_t>(status.st_ino) == record->inode;
    return ResolvedBookmark{record->path, !same, record->device, record->inode};
  }
  const auto found = volumes_.locate(record->volume, record->pathInVolume, record->path);
  // More than one candidate on the volume: the recorded identity is kept, marked stale.
  if (found.outcome == VolumeSearch::Outcome::ambiguous) return stale;
  if (found.outcome == VolumeSearch::Outcome::missing) {
    // Another volume, or something that is not one, stands where the item was.
    if (::lstat(record->path.c_str(), &status) != 0) return std::nullopt;
    return stale;
  }
  if (::lstat(found.path.c_str(), &status) != 0) return std::nullopt;
  // The inode is compared only when the volume keeps inodes; otherwise the found item is accepted
  // by place.
  if (record->inodesKept && static_cast<std::uint64_t>(status.st_ino) != record->inode)
    return stale;
  // Another user's folder is not the user's grant, wherever it turned up; a record without an
  // owner is taken as before where it was made.
  const bool owned = status.st_uid == ::geteuid() ||
                     (record->owner ? status.st_uid == *record->owner : found.path == record->path);
  if (!owned) return stale;
  // A fresh answer carries the found path and its current device and inode, not the recorded ones.
  return ResolvedBookmark{found.path, false, static_cast<std::uint64_t>(status.st_dev),
                          static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace velmira

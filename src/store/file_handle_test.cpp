// Handle records, names, version tokens, the error mapping and Linux bookmarks.
#include "store/file_handle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "store/file_error.h"
#include "store/file_identity.h"
#include "store/linux_bookmarks.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(FileIdentity, VersionTokenPutsDeviceFirstAndKeepsItsSign) {
  // The initialiser follows the field order (inode 12, device 7, size 42, and so on), while the
  // token puts the device first, giving "7:12:...".
  FileIdentity identity{12, 7, 42, 100, 5, 101, 0};
  EXPECT_EQ(identity.version(), "7:12:42:100:5:101:0");
  // A negative device keeps its minus sign and the largest 64-bit inode prints unsigned, so the
  // text conversion wraps neither field.
  identity.device = -3;
  identity.inode = 18446744073709551615ull;
  EXPECT_EQ(identity.version(), "-3:18446744073709551615:42:100:5:101:0");
}

TEST(FileIdentity, TakenFromTheStatusRecord) {
  struct stat status {};
  // 0x80000001 is 2147483649; as a signed 32-bit number it is 2147483649 - 4294967296 =
  // -2147483647, the first part of the token.
  status.st_dev = 0x80000001;  // wraps to a negative 32-bit device
  status.st_ino = 9;
  status.st_size = 3;
  status.st_mtim = {4, 5};
  status.st_ctim = {6, 7};
  EXPECT_EQ(FileIdentity::of(status).version(), "-2147483647:9:3:4:5:6:7");
}

TEST(FileError, MapsErrorNumbersToTheFourErrors) {
  const struct {
    int number;
    std::string_view name, message;
  } cases[] = {
      {EPERM, ErrorName::NotAllowedError, FileMessage::CannotAccess},
      {EACCES, ErrorName::NotAllowedError, FileMessage::CannotAccess},
      {ENOENT, ErrorName::NotFoundError, FileMessage::Missing},
      {ENOTDIR, ErrorName::TypeMismatchError, FileMessage::UnexpectedType},
      {ELOOP, ErrorName::TypeMismatchError, FileMessage::UnexpectedType},
      {EIO, ErrorName::OperationError, FileMessage::OperationFailed},
      {EEXIST, ErrorName::OperationError, FileMessage::OperationFailed},
  };
  // EIO and EEXIST are listed to show that numbers outside the mapped five fall to the operation
  // error.
  for (const auto& c : cases) {
    EXPECT_EQ(fileError(c.number), DesktopError(c.name, c.message)) << c.number;
  }
}

TEST(HandleRecord, ShapeRules) {
  // Exactly kMaximumPathNames names is accepted and one more is refused, so the limit is
  // inclusive.
  const std::vector<std::string> longest(kMaximumPathNames, "n");
  auto tooLong = longest;
  tooLong.push_back("n");
  const json good = {{"grant", "G"}, {"path", longest}, {"kind", "directory"}, {"name", "x"}};
  ASSERT_TRUE(parseHandleRecord(good));
  EXPECT_EQ(parseHandleRecord(good)->path.size(), 128u);

  // Each refused case is the good record with one key replaced, so it fails for that key alone.
  auto with = [&](const char* key, json value) {
    json handle = good;
    handle[key] = std::move(value);
    return handle;
  };
  const json refused[] = {
      with("path", tooLong),
      with("path", json::array({"a", "."})),
      with("path", json::array({".."})),
      with("path", json::array({""})),
      with("path", json::array({"a/b"})),
      with("path", json::array({std::string("a\0b", 3)})),
      with("path", json::array({1})),
      with("path", "a"),
      with("kind", "link"),
      with("kind", 1),
      with("grant", 5),
      json::array(),
      json("grant"),
  };
  for (const auto& handle : refused) EXPECT_FALSE(parseHandleRecord(handle)) << handle.dump();
  // Removing "name" still parses because the reader takes only grant, path and kind.
  json withoutName = good;
  withoutName.erase("name");
  EXPECT_TRUE(parseHandleRecord(withoutName)) << "the name plays no part";
}

TEST(HandleRecord, ValidNamesRefuseOnlyTheFewReservedForms) {
  for (const char* name : {"a", "...", " ", "项目资料", ".hidden", "a\\b"})
    EXPECT_TRUE(validName(name));
  // std::string(1, 0) is a single NUL byte, built this way so that a literal does not end at it.
  for (const std::string& name : {std::string(), std::string("."), std::string(".."),
                                  std::string("/"), std::string("a/"), std::string(1, 0)})
    EXPECT_FALSE(validName(name));
}

// A record as the first version wrote it: "VBMK", 1, device, inode, the path.
std::string firstVersionBookmark(const std::string& path, std::uint64_t device,
                                 std::uint64_t inode) {
  std::string bytes = "VBMK";
  // The byte at index 4 is the version; device and inode follow as eight bytes each, lowest first,
  // then the path length in four bytes.
  bytes.push_back(1);
  for (const std::uint64_t value : {device, inode})
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(path.size() >> (8 * i)));
  return bytes + path;
}

TEST(Bookmark, RecordRoundTripsAndRefusesDamage) {
  for (const BookmarkRecord& record :
       {BookmarkRecord{"/srv/library", 0x1122334455667788ull, 42},
        BookmarkRecord{"/media/u/STICK/photos", 1795, 12, "UUID=6F64-7DC3", "/photos", false},
        BookmarkRecord{"/mnt/data", 2049, 2, "UUID=0b1c", "/", true},
        BookmarkRecord{"/home/u/remote", 44, 3, "SOURCE=fuse.sshfs u@host:/srv", "/", false,
                       1000}}) {
    SCOPED_TRACE(record.path);
    const auto bytes = encodeBookmark(record);
    EXPECT_EQ(decodeBookmark(bytes), record);
    EXPECT_FALSE(decodeBookmark(""));
    // Every shorter prefix, down to the empty one, must be refused, as must one extra trailing
    // byte or a version byte changed to 4.
    for (std::size_t cut = 1; cut <= bytes.size(); ++cut)
      EXPECT_FALSE(decodeBookmark(bytes.substr(0, bytes.size() - cut))) << cut;
    EXPECT_FALSE(decodeBookmark(bytes + "x"));
    auto otherVersion = bytes;
    otherVersion[4] = 4;
    EXPECT_FALSE(decodeBookmark(otherVersion));
  }
  // Each of these encodes without complaint but is refused on decoding: a relative path, a path
  // holding NUL, a relative fifth field, and a fifth field with an empty fourth.
  EXPECT_FALSE(decodeBookmark(encodeBookmark({"relative", 1, 2})));
  EXPECT_FALSE(decodeBookmark(encodeBookmark({std::string("/a\0b", 4), 1, 2})));
  EXPECT_FALSE(decodeBookmark(encodeBookmark({"/a", 1, 2, "UUID=1", "relative"})));
  EXPECT_FALSE(decodeBookmark(encodeBookmark({"/a", 1, 2, "", "/inside"})));

  // A first-version record decodes as the current record with only its path, device and inode set.
  EXPECT_EQ(decodeBookmark(firstVersionBookmark("/srv/library", 7, 42)),
            (BookmarkRecord{"/srv/library", 7, 42}));
}

TEST(Bookmark, ARecordOfTheFirstVersionStillResolves) {
  testing::TempDir temp;
  const auto folder = temp / "library";
  fs::create_directory(folder);
  struct stat status {};
  ASSERT_EQ(::lstat(folder.c_str(), &status), 0);
  LinuxBookmarks bookmarks;
  // Device and inode come from lstat on the folder itself, so the record matches and is not stale;
  // with the inode plus one it still resolves, but as stale.
  auto resolved = bookmarks.resolve(firstVersionBookmark(folder, status.st_dev, status.st_ino));
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(resolved->stale);
  EXPECT_EQ(resolved->path, folder);
  resolved = bookmarks.resolve(firstVersionBookmark(folder, status.st_dev, status.st_ino + 1));
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->stale);
}

TEST(Bookmark, ResolvesTheSameFolderAndReportsAReplacedOneAsStale) {
  testing::TempDir temp;
  LinuxBookmarks bookmarks;
  const auto folder = temp / "library";
  fs::create_directory(folder);
  const auto bookmark = bookmarks.create(folder);
  ASSERT_TRUE(bookmark);

  auto resolved = bookmarks.resolve(*bookmark);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->path, folder);
  EXPECT_FALSE(resolved->stale);

  // The old folder stays alive under another name, so the new one cannot reuse its inode.
  fs::rename(folder, temp / "moved");
  // After the rename nothing is at the path, so resolution fails instead of following the folder
  // to its new name.
  EXPECT_FALSE(bookmarks.resolve(*bookmark)) << "a moved folder cannot be followed";
  fs::create_directory(folder);
  // A new folder at the old path resolves, but as stale, because the old folder still holds its
  // inode.
  resolved = bookmarks.resolve(*bookmark);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->stale);

  fs::remove(folder);
  fs::create_directory_symlink(temp / "moved", folder);
  // The link leads to the bookmarked folder, yet it counts as another item and resolves as stale.
  resolved = bookmarks.resolve(*bookmark);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->stale) << "a link to the same folder is another item";

  // Creation refuses a relative path and a missing folder, and resolution refuses bytes that are
  // not a bookmark.
  EXPECT_FALSE(bookmarks.create("relative/path"));
  EXPECT_FALSE(bookmarks.create(temp / "missing"));
  EXPECT_FALSE(bookmarks.resolve("not a bookmark"));
}

}  // namespace
}  // namespace velmira

#include "update/bundle_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <locale.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "common/small_file.h"
#include "common/unique_fd.h"
#include "common/uuid.h"

namespace velmira {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaximumInfoBytes = 1024 * 1024;
constexpr const char* kNotEnoughSpace = "not enough space on the disk";

[[noreturn]] void refuse(const std::string& reason) { throw UpdateArchiveError(reason); }

// libarchive's account of its last failure, or `fallback`.
std::string why(archive* a, const char* fallback) {
  const char* text = archive_error_string(a);
  return text ? text : fallback;
}

// Splits a relative name into its pieces; none when a piece is empty, "." or "..", or the name
// is absolute. A trailing "/" (folders) is allowed.
std::optional<std::vector<std::string>> pieces(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  if (name.back() == '/') name.remove_suffix(1);
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t slash = name.find('/', start);
    const std::string piece(
        name.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
    out.push_back(piece);
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Where a link at `linkPieces` pointing to `target` leads, kept inside the bundle (the first
// piece); false when it would leave it.
bool linkStaysInside(const std::vector<std::string>& linkPieces, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> at(linkPieces.begin(), linkPieces.end() - 1);
  for (size_t start = 0; start <= target.size();) {
    size_t slash = target.find('/', start);
    if (slash == std::string_view::npos) slash = target.size();
    const std::string_view piece = target.substr(start, slash - start);
    if (piece == "..") {
      if (at.size() <= 1) return false;  // above the bundle folder
      at.pop_back();
    } else if (!piece.empty() && piece != ".") {
      at.emplace_back(piece);
    }
    start = slash + 1;
  }
  return !at.empty();
}

std::uint32_t le16(const unsigned char* p) { return p[0] | (p[1] << 8u); }
std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8u) | (p[2] << 16u) | (static_cast<std::uint32_t>(p[3]) << 24u);
}
std::uint64_t le64(const unsigned char* p) {
  return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32u);
}

// libarchive's ZIP reader turns a FIFO into an empty regular file (a workaround for one
// archiver), and the file type is only in the central directory, so the directory is read here
// as that reader finds it: the last end record in the final 16 KiB, a Zip64 record named by a
// locator right before it, and the records from where the directory begins. Answers the name of
// the first entry made on Unix whose type is neither file, folder nor link. An archive whose
// directory that reader would not take is read without one, so it carries no types at all.
std::optional<std::string> specialEntry(const unsigned char* data, std::size_t size) {
  const std::size_t tail = std::min<std::size_t>(16 * 1024, size);
  if (tail < 22) return std::nullopt;
  const unsigned char* window = data + (size - tail);
  std::size_t at = tail - 22;
  while (at > 0 && std::memcmp(window + at, "PK\5\6", 4) != 0) --at;
  if (at == 0) return std::nullopt;
  const unsigned char* end = window + at;
  const std::uint64_t endOffset = size - tail + at;
  const std::uint64_t directorySize = le32(end + 12);
  std::optional<std::uint64_t> offset;
  if (le16(end + 4) == 0 && le16(end + 6) == 0 && le16(end + 8) == le16(end + 10) &&
      std::uint64_t{le32(end + 16)} + directorySize <= endOffset) {
    offset = endOffset - directorySize;
  }
  const unsigned char* locator = at >= 20 ? end - 20 : nullptr;
  if (locator && std::memcmp(locator, "PK\6\7", 4) == 0 && le32(locator + 4) == 0 &&
      le32(locator + 16) == 1) {
    const std::uint64_t record = le64(locator + 8);
    if (size >= 56 && record <= size - 56 && std::memcmp(data + record, "PK\6\6", 4) == 0) {
      const unsigned char* p = data + record;
      const std::uint64_t length = le64(p + 4) + 12;
      if (length >= 56 && length <= 16384 && length <= size - record && le32(p + 16) == 0 &&
          le32(p + 20) == 0 && le64(p + 24) == le64(p + 32)) {
        offset = le64(p + 48);
      }
    }
  }
  if (!offset) return std::nullopt;
  for (std::uint64_t next = *offset; next <= size && size - next >= 46;) {
    const unsigned char* header = data + next;
    if (std::memcmp(header, "PK\1\2", 4) != 0) break;
    const std::size_t nameLength = le16(header + 28);
    const std::uint32_t type = (le32(header + 38) >> 16) & 0170000;
    if (header[5] == 3 && type != 0 && type != 0100000 && type != 0040000 && type != 0120000) {
      const auto available = static_cast<std::size_t>(size - next - 46);
      return std::string(reinterpret_cast<const char*>(header + 46),
                         std::min(nameLength, available));
    }
    next += 46 + nameLength + le16(header + 30) + le16(header + 32);
  }
  return std::nullopt;
}

long openBeneath(int root, const char* path, std::uint64_t flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = resolve;
  long fd;
  // The kernel answers EAGAIN when a rename elsewhere raced a ".." step; it cannot happen twice
  // in a row here without someone renaming inside the staging folder.
  for (int attempt = 0; attempt < 8; ++attempt) {
    fd = ::syscall(SYS_openat2, root, path, &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) break;
  }
  return fd;
}

// Names read as UTF-8 whatever the process's locale (a session with LANG=C would otherwise refuse
// every name marked as UTF-8 that is not ASCII): libarchive converts names to the character set
// of the calling thread's locale, so this thread reads in C.UTF-8 while the object lives.
class Utf8Names {
 public:
  Utf8Names() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {
    if (utf8_) previous_ = ::uselocale(utf8_);
  }
  ~Utf8Names() {
    if (!utf8_) return;
    ::uselocale(previous_);
    ::freelocale(utf8_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t utf8_;
  locale_t previous_ = LC_GLOBAL_LOCALE;
};

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct DiskFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::unique_ptr<archive, ArchiveFree> openZip(const void* data, std::size_t size) {
  std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_memory(reader.get(), data, size) != ARCHIVE_OK) {
    refuse("not a ZIP archive");
  }
  return reader;
}

// The disk writer's failure, with a full disk named as such.
std::string diskFailure(archive* disk, const char* fallback) {
  const int error = archive_errno(disk);
  if (error == ENOSPC || error == EDQUOT) return kNotEnoughSpace;
  return why(disk, fallback);
}

// Writes the folder `path` with mode 0755.
void writeFolder(archive* disk, const fs::path& path) {
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> folder(archive_entry_new(),
                                                                       archive_entry_free);
  archive_entry_set_pathname(folder.get(), path.c_str());
  archive_entry_set_filetype(folder.get(), AE_IFDIR);
  archive_entry_set_perm(folder.get(), 0755);
  if (archive_write_header(disk, folder.get()) != ARCHIVE_OK ||
      archive_write_finish_entry(disk) != ARCHIVE_OK) {
    refuse(diskFailure(disk, "folder not written"));
  }
}

struct PlannedEntry {
  std::string name;  // as the archive gives it
  std::vector<std::string> pieces;
  __LA_MODE_T type;
  // The folders this entry implies that no entry before it named or implied: pieces from this
  // index on, but for the last.
  std::size_t impliesFrom;
};

// Far deeper than any bundle needs; a deeper name is refused before anything is written.
constexpr std::size_t kMaximumNameDepth = 64;
constexpr const char* kNameTooLong = "name too long in the archive: ";

// The start of `name` for a message: an overlong name is not repeated whole.
std::string shown(std::string_view name) {
  constexpr std::size_t kShown = 200;
  return name.size() <= kShown ? std::string(name) : std::string(name.substr(0, kShown)) + "...";
}

// The paths of the archive, named or implied, as a tree of pieces: each path is held once, as
// its last piece below its parent's node, so memory grows with the archive's names, not with
// the square of their depth.
class PathTree {
 public:
  static constexpr std::size_t kRoot = 0;
  // The node of `piece` below `parent`, and whether it was added now (as a folder or not).
  std::pair<std::size_t, bool> add(std::size_t parent, const std::string& piece, bool folder) {
    std::string key = std::to_string(parent);
    key += '/';
    key += piece;
    const auto [at, added] = nodes_.try_emplace(std::move(key), folders_.size());
    if (added) folders_.push_back(folder);
    return {at->second, added};
  }
  bool folder(std::size_t node) const { return folders_[node]; }

 private:
  std::unordered_map<std::string, std::size_t> nodes_;
  std::vector<bool> folders_{true};  // kRoot, the staging folder
};

// Reads every header, writing nothing, and refuses the archive when an entry may not be
// unpacked: past the entry or size cap, outside the bundle, a name too long for `root` (the
// staging folder) or deeper than kMaximumNameDepth, a hard link, a link that leads out,
// neither file, folder nor link, or a path met before, whether named by an earlier entry or
// implied as a folder of one (compared piece by piece, as the writer resolves it).
std::vector<PlannedEntry> planEntries(const void* data, std::size_t size, const fs::path& root,
                                      const std::string& bundleName, const UnpackLimits& limits) {
  auto reader = openZip(data, size);
  PathTree seen;
  std::vector<PlannedEntry> plan;
  std::uint64_t declared = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) refuse(why(reader.get(), "unreadable entry"));
    if (plan.size() >= limits.entries) refuse("too many entries");
    const char* rawName = archive_entry_pathname(entry);
    // The whole path the writer will make must fit the kernel's bound on a path.
    if (rawName && root.native().size() + 1 + std::strlen(rawName) >= PATH_MAX) {
      refuse(kNameTooLong + shown(rawName));
    }
    auto names = rawName ? pieces(rawName) : std::nullopt;
    if (!names || names->front() != bundleName) {
      refuse(std::string("entry outside the bundle: ") + (rawName ? rawName : "(none)"));
    }
    if (names->size() > kMaximumNameDepth ||
        std::any_of(names->begin(), names->end(),
                    [](const std::string& piece) { return piece.size() > NAME_MAX; })) {
      refuse(kNameTooLong + shown(rawName));
    }
    if (archive_entry_hardlink(entry)) refuse("hard link in the archive");
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target && std::strlen(target) >= PATH_MAX) refuse(kNameTooLong + shown(rawName));
      if (!target || !linkStaysInside(*names, target)) {
        refuse(std::string("link out of the bundle: ") + rawName);
      }
    } else if (type == AE_IFREG) {
      // The declared size counts too: the disk writer extends a file to its declared size even
      // when its data stops short.
      if (archive_entry_size_is_set(entry)) {
        declared += static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
        if (declared > limits.bytes) refuse("archive unpacks too large");
      }
    } else if (type != AE_IFDIR) {
      refuse(std::string("neither file, folder nor link: ") + rawName);
    }
    std::size_t node = PathTree::kRoot;
    std::size_t impliesFrom = names->size() - 1;
    for (std::size_t i = 0; i < names->size(); ++i) {
      const bool last = i + 1 == names->size();
      const auto [at, added] = seen.add(node, (*names)[i], !last || type == AE_IFDIR);
      if (last && !added) refuse(std::string("a name appears twice in the archive: ") + rawName);
      if (!last && !seen.folder(at)) {
        refuse(std::string("an entry inside a file or link: ") + rawName);
      }
      if (!last && added) impliesFrom = std::min(impliesFrom, i);
      node = at;
    }
    plan.push_back({rawName, std::move(*names), type, impliesFrom});
  }
  return plan;
}

// Every link of the unpacked bundle resolved as the kernel will once it is installed: a chain
// that leads out (through ".." of another link, say) is refused, whatever each target says as
// text. Links that lead nowhere inside stay: they lead nowhere once installed either. The plan
// names every link that was written.
void refuseLinksOut(const fs::path& bundle, const std::vector<PlannedEntry>& plan) {
  UniqueFd root(::open(bundle.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) refuse("the bundle folder cannot be opened");
  for (const auto& entry : plan) {
    if (entry.type != AE_IFLNK || entry.pieces.size() < 2) continue;
    std::string inside;
    for (std::size_t i = 1; i < entry.pieces.size(); ++i) {
      if (i > 1) inside += '/';
      inside += entry.pieces[i];
    }
    const long fd =
        openBeneath(root.get(), inside.c_str(), O_PATH, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
    } else if (errno == EXDEV) {
      refuse("link out of the bundle: " + entry.name);
    } else if (errno == ENOSYS || errno == EAGAIN) {
      refuse("the links of the bundle cannot be checked: " + entry.name);
    }
  }
}

}  // namespace

bool validUpdatePublicKey(std::string_view publicKey) {
  const auto key = base64Decode(publicKey);
  return key && key->size() == 32;
}

bool verifyUpdateSignature(std::string_view publicKey, std::string_view signature, const void* data,
                           std::size_t size) {
  const auto key = base64Decode(publicKey);
  const auto sig = base64Decode(signature);
  if (!key || key->size() != 32 || !sig || sig->size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), 32);
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             static_cast<const unsigned char*>(data), size) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

void unpackBundleArchive(const void* data, std::size_t size, const fs::path& staging,
                         const std::string& bundleName, const UnpackLimits& limits) {
  const Utf8Names utf8;
  if (const auto name = specialEntry(static_cast<const unsigned char*>(data), size)) {
    refuse("neither file, folder nor link: " + *name);
  }
  // Everything that can be refused from the headers is, before the first entry is written: the
  // writer would otherwise have put up to the entry cap on disk first, and a name met again
  // would reach what the first entry made (a link's mode applied to a file or folder).
  // libarchive refuses writes through links on the way down, so the way down must have none.
  const fs::path root = fs::canonical(staging);
  const std::vector<PlannedEntry> plan = planEntries(data, size, root, bundleName, limits);
  auto reader = openZip(data, size);
  std::unique_ptr<archive, DiskFree> disk(archive_write_disk_new());
  archive_write_disk_set_options(
      disk.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                      ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);

  std::uint64_t unpacked = 0;
  for (std::size_t index = 0;; ++index) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) refuse(why(reader.get(), "unreadable entry"));
    // The same bytes read the same way; anything else is not the archive that was checked.
    const char* rawName = archive_entry_pathname(entry);
    const auto type = archive_entry_filetype(entry);
    if (index >= plan.size() || !rawName || plan[index].name != rawName ||
        plan[index].type != type) {
      refuse("the archive reads differently the second time");
    }
    if (type == AE_IFLNK) {
      archive_entry_set_perm(entry, 0777);
    } else if (type == AE_IFDIR) {
      archive_entry_set_perm(entry, 0755);
    } else {
      archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0111) ? 0755 : 0644);
    }
    fs::path target = root;
    const auto& pieces = plan[index].pieces;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      target /= pieces[i];
      // A folder only implied is made as if named, 0755: the writer would give it the umask's.
      if (i >= plan[index].impliesFrom) writeFolder(disk.get(), target);
    }
    target /= pieces.back();
    archive_entry_set_pathname(entry, target.c_str());
    if (archive_write_header(disk.get(), entry) != ARCHIVE_OK) {
      refuse(diskFailure(disk.get(), "entry not written"));
    }
    if (type == AE_IFREG) {
      for (;;) {
        const void* block = nullptr;
        size_t length = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(reader.get(), &block, &length, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) refuse(why(reader.get(), "damaged entry"));
        unpacked += length;
        if (unpacked > limits.bytes) refuse("archive unpacks too large");
        if (archive_write_data_block(disk.get(), block, length, offset) != ARCHIVE_OK) {
          refuse(diskFailure(disk.get(), "entry not written"));
        }
      }
    }
    if (archive_write_finish_entry(disk.get()) != ARCHIVE_OK) {
      refuse(diskFailure(disk.get(), "entry not finished"));
    }
  }
  if (archive_write_close(disk.get()) != ARCHIVE_OK) {
    refuse(diskFailure(disk.get(), "unpacking not finished"));
  }

  std::error_code error;
  const auto bundle = fs::symlink_status(root / bundleName, error);
  const auto info = fs::symlink_status(root / bundleName / "Contents" / "Info.json", error);
  if (!fs::is_directory(bundle) || !fs::is_regular_file(info)) {
    refuse("the archive holds no bundle");
  }
  refuseLinksOut(root / bundleName, plan);
}

std::optional<std::string> bundleVersion(const fs::path& bundle) {
  UniqueFd root(::open(bundle.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return std::nullopt;
  const long opened = openBeneath(root.get(), "Contents/Info.json", O_RDONLY | O_NONBLOCK,
                                  RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  if (opened < 0) return std::nullopt;
  UniqueFd file(static_cast<int>(opened));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaximumInfoBytes) {
    return std::nullopt;
  }
  std::string text;
  try {
    text = readExactly(file.get(), static_cast<std::size_t>(st.st_size));
  } catch (const FileStepError&) {
    return std::nullopt;
  }
  const auto info = parseJsonObject(text);
  if (!info) return std::nullopt;
  const std::string* version = jsonMember<std::string>(*info, "CFBundleShortVersionString");
  if (!version) return std::nullopt;
  return *version;
}

int exchangeNames(const char* first, const char* second) {
  return ::renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE);
}

void swapBundle(const fs::path& installed, const fs::path& replacement, ExchangeNames exchange) {
  // No two-rename fallback where the exchange is refused (some network and FUSE file systems):
  // a process killed between the two renames would leave no bundle at its path.
  if (exchange(replacement.c_str(), installed.c_str()) != 0)
    throwErrno("exchange the bundle folders");
}

std::vector<fs::path> putBackInterruptedUpdates(const fs::path& installed) {
  const std::string prefix = "." + installed.filename().string() + ".update-";
  std::vector<fs::path> folders;
  std::error_code error;
  for (const auto& item : fs::directory_iterator(installed.parent_path(), error)) {
    const auto name = item.path().filename().string();
    if (!name.starts_with(prefix) || !item.is_directory(error) || item.is_symlink(error)) continue;
    if (!fs::exists(fs::symlink_status(installed, error))) {
      // The old bundle, when the names were not exchanged atomically, else whichever is whole.
      const fs::path old = item.path() / (installed.filename().string() + ".old");
      const fs::path other = item.path() / installed.filename();
      std::error_code ignored;
      if (fs::is_directory(fs::symlink_status(old, ignored))) {
        fs::rename(old, installed, ignored);
      } else if (fs::is_directory(fs::symlink_status(other, ignored))) {
        fs::rename(other, installed, ignored);
      }
    }
    folders.push_back(item.path());
  }
  return folders;
}

std::vector<std::string> recoverInterruptedUpdates(const fs::path& installed) {
  std::vector<std::string> left;
  for (const auto& folder : putBackInterruptedUpdates(installed)) {
    auto more = removeStagingFolder(folder);
    left.insert(left.end(), std::make_move_iterator(more.begin()),
                std::make_move_iterator(more.end()));
  }
  return left;
}

fs::path makeStagingFolder(const fs::path& installed) {
  const fs::path folder = installed.parent_path() / ("." + installed.filename().string() +
                                                     ".update-" + Uuid::random().string());
  if (::mkdir(folder.c_str(), 0700) != 0) throwErrno("make the staging folder");
  return folder;
}

namespace {

// Gives this user's folder `name` in `dir` (links not followed) the owner's full access, so
// that it can be read and its entries removed or moved. Another user's folder stays as it is.
void openUp(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == ::geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU) {
    ::fchmodat(dir, name, (st.st_mode & 07777) | S_IRWXU, 0);
  }
}

std::string cannotRemove(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// The names in the folder `dir` (without "." and ".."), read through a descriptor of its own.
std::optional<std::vector<std::string>> namesIn(int dir) {
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* stream = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!stream) {
    if (copy >= 0) ::close(copy);
    return std::nullopt;
  }
  ::rewinddir(stream);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

}  // namespace

std::vector<std::string> removeStagingFolder(const fs::path& folder) {
  const fs::path parentPath = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
  const std::string folderName = folder.filename().string();
  UniqueFd parent(::open(parentPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return {cannotRemove(folder.string(), errno)};
  if (::unlinkat(parent.get(), folderName.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  openUp(parent.get(), folderName.c_str());
  UniqueFd top(
      ::openat(parent.get(), folderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) return {cannotRemove(folder.string(), errno)};
  auto listed = namesIn(top.get());
  if (!listed) return {cannotRemove(folder.string(), errno)};

  // However deep the tree, no more than two of its folders are open and no path is longer than
  // three names: each folder's entries are removed, or moved up into the staging folder under
  // fresh names to be taken apart in turn, and then the folder itself goes.
  // Where each moved folder came from (its origin's index and its name there), only to name it
  // when it stays.
  struct Origin {
    std::size_t from;
    std::string name;
  };
  constexpr std::size_t kNone = SIZE_MAX;
  std::vector<Origin> origins;
  std::deque<std::pair<std::string, std::size_t>> waiting;
  for (auto& name : *listed) waiting.emplace_back(std::move(name), kNone);
  // The path of `name` in the staging folder (and of `entry` in it), with where it was first.
  const auto named = [&](const std::string& name, std::size_t from, const std::string& entry = {}) {
    fs::path now = folder / name;
    if (!entry.empty()) now /= entry;
    if (from == kNone) return now.string();
    std::vector<const std::string*> pieces;
    for (std::size_t at = from; at != kNone; at = origins[at].from) {
      pieces.push_back(&origins[at].name);
    }
    fs::path was;
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) was /= **piece;
    if (!entry.empty()) was /= entry;
    return now.string() + " (was " + was.string() + ")";
  };
  std::vector<std::string> left;
  std::uint64_t fresh = 0;
  while (!waiting.empty()) {
    const auto [name, from] = std::move(waiting.front());
    waiting.pop_front();
    if (::unlinkat(top.get(), name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR) {
      left.push_back(cannotRemove(named(name, from), errno));
      continue;
    }
    if (::unlinkat(top.get(), name.c_str(), AT_REMOVEDIR) == 0) continue;
    if (errno != ENOTEMPTY && errno != EEXIST) {
      left.push_back(cannotRemove(named(name, from), errno));
      continue;
    }
    openUp(top.get(), name.c_str());
    UniqueFd inner(
        ::openat(top.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const auto names = inner ? namesIn(inner.get()) : std::nullopt;
    if (!names) {
      left.push_back(cannotRemove(named(name, from), errno));
      continue;
    }
    // The origin of what moves up from here.
    std::size_t here = from;
    if (here == kNone) {
      origins.push_back({kNone, name});
      here = origins.size() - 1;
    }
    bool stuck = false;
    for (const auto& entry : *names) {
      if (::unlinkat(inner.get(), entry.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR) {
        // Not this user's folder to change: nothing else in it can go either.
        left.push_back(cannotRemove(named(name, from), errno));
        stuck = true;
        break;
      }
      if (::unlinkat(inner.get(), entry.c_str(), AT_REMOVEDIR) == 0) continue;
      openUp(inner.get(), entry.c_str());
      for (;;) {
        const std::string moved = "~" + std::to_string(++fresh);
        const int renamed =
            ::renameat2(inner.get(), entry.c_str(), top.get(), moved.c_str(), RENAME_NOREPLACE);
        if (renamed == 0) {
          origins.push_back({here, entry});
          waiting.emplace_back(moved, origins.size() - 1);
          break;
        }
        if (errno != EEXIST) {
          left.push_back(cannotRemove(named(name, from, entry), errno));
          stuck = true;
          break;
        }
      }
    }
    if (!stuck && ::unlinkat(top.get(), name.c_str(), AT_REMOVEDIR) != 0) {
      left.push_back(cannotRemove(named(name, from), errno));
    }
  }
  if (left.empty() && ::unlinkat(parent.get(), folderName.c_str(), AT_REMOVEDIR) != 0) {
    left.push_back(cannotRemove(folder.string(), errno));
  }
  return left;
}

namespace {

// A swap that cannot happen, with the reason in words; the error number stays in code().
class SwapRefused : public std::system_error {
 public:
  SwapRefused(int error, std::string text)
      : std::system_error(error, std::generic_category()), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

[[noreturn]] void refuseSwap(int error, const std::string& step) {
  if (error == ENOSPC || error == EDQUOT) throw SwapRefused(error, kNotEnoughSpace);
  throw SwapRefused(error, step + ": " + std::strerror(error));
}

}  // namespace

void checkBundleSwap(const fs::path& installed, ExchangeNames exchange) {
  const fs::path parent = installed.parent_path();
  if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    refuseSwap(errno, "write to the bundle's folder");
  if (::faccessat(AT_FDCWD, installed.c_str(), W_OK, AT_EACCESS) != 0)
    refuseSwap(errno, "write to the bundle");
  // The same move as the install: a folder inside a staging folder exchanged with one beside it.
  // Both probes go however the check ends.
  struct Probe {
    fs::path folder;
    ~Probe() {
      if (!folder.empty()) removeStagingFolder(folder);
    }
  };
  const auto probe = [&installed] {
    try {
      return makeStagingFolder(installed);
    } catch (const std::system_error& error) {
      refuseSwap(error.code().value(), "make a probe folder");
    }
  };
  const Probe outer{probe()};
  const fs::path inner = outer.folder / "probe";
  if (::mkdir(inner.c_str(), 0700) != 0) refuseSwap(errno, "make a probe folder");
  const Probe sibling{probe()};
  if (exchange(inner.c_str(), sibling.folder.c_str()) != 0)
    refuseSwap(errno, "exchange two folders");

  // The bundle itself moved onto a folder that is not empty, named as the bundle so that the
  // next start's recovery would put it back: refused as the install would be (a mount point,
  // EBUSY; an overlay's lower layer without redirects, EXDEV; another user's bundle in a sticky
  // folder, EPERM), and otherwise refused for the full target, having moved nothing.
  const fs::path occupied = outer.folder / installed.filename();
  if (::mkdir(occupied.c_str(), 0700) != 0 || ::mkdir((occupied / "probe").c_str(), 0700) != 0)
    refuseSwap(errno, "make a probe folder");
  if (::rename(installed.c_str(), occupied.c_str()) == 0) {
    ::rename(occupied.c_str(), installed.c_str());
    refuseSwap(EINVAL, "the file system replaced a folder that is not empty");
  }
  switch (const int error = errno) {
    case ENOTEMPTY:
    case EEXIST:
    case EISDIR:  // the bundle's path is a link to it, which moves like a file
      return;
    case EBUSY:
      throw SwapRefused(error, "the bundle is a mount point");
    case EXDEV:
      throw SwapRefused(error,
                        "the bundle lies in a layer of its file system that cannot be "
                        "renamed (a lower layer of an overlay)");
    case EPERM:
    case EACCES: {
      struct stat folder {};
      struct stat bundle {};
      if (::stat(parent.c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) &&
          ::lstat(installed.c_str(), &bundle) == 0 && bundle.st_uid != ::geteuid()) {
        throw SwapRefused(error, "the bundle belongs to another user in a sticky folder");
      }
      refuseSwap(error, "move the bundle");
    }
    default:
      refuseSwap(error, "move the bundle");
  }
}

}  // namespace velmira

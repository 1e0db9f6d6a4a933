// The page's file operations: the store's own dispatcher and the operations it runs itself.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "common/base64.h"
#include "common/json.h"
#include "common/small_file.h"
#include "common/text.h"
#include "store/desktop_files.h"
#include "store/read_only_volume.h"

namespace velmira {
namespace {

// Upper bound on the bytes one "read-file" call answers: 1 << 20 is 1,048,576, so a larger file is
// read in slices, each later one asking for its offset together with the version token the first
// slice answered.
constexpr std::int64_t kMaximumSlice = 1 << 20;
// projectDirectory accepts only a directory path of exactly two names whose first name equals this
// one.
constexpr std::string_view kProjectResources = "项目资料";

// Every operation error here carries the shell's default message; only the error name tells the
// page what went wrong.
DesktopError error(std::string_view name) { return DesktopError(name, ShellMessage::Default); }

// readFile answers this for a malformed offset or version argument as well as for a file that
// changed, so the page treats every such case as a reason to start the read again.
DesktopError changedWhileRead() {
  return DesktopError(ErrorName::NotReadableError, FileMessage::ChangedWhileRead);
}

// Builds a plain path for access() and for showing a folder; files themselves are always opened
// name by name through openItem, never through this path.
std::filesystem::path joined(std::filesystem::path location, const std::vector<std::string>& path) {
  for (const auto& name : path) location /= name;
  return location;
}

// Takes the path by value, so the caller's item path stays as it was.
std::vector<std::string> extended(std::vector<std::string> path, const std::string& name) {
  path.push_back(name);
  return path;
}

// The last path name, or the location's own name for a root.
std::string itemName(const ResolvedItem& item) {
  // For a root handle with location "/a/b" and an empty path this gives "b".
  return item.path.empty() ? item.location.filename().string() : item.path.back();
}

// Yields an empty string when the handle has no string "grant" member, as laneOf does.
std::string handleGrant(const nlohmann::json& handle) {
  const std::string* grant = jsonMember<std::string>(handle, "grant");
  return grant ? *grant : std::string();
}

// Milliseconds since 1970, the whole part exact (nanoseconds are always 0 to 999,999,999).
std::int64_t wholeMilliseconds(const struct timespec& time) {
  // Example: tv_sec 1 and tv_nsec 999,999,999 give 1000 + 999 = 1999; the division drops the
  // sub-millisecond part instead of rounding it.
  return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1'000'000;
}

}  // namespace

// The store's operations, one row each. All but two run during a quit: the page needs them to
// finish its saves.
const std::vector<DesktopFiles::FileRow>& DesktopFiles::fileRows() {
  using F = DesktopFiles;
  using A = const nlohmann::json&;
  using I = const ResolvedItem&;
  // Each helper fills exactly one of the row's three function pointers; performRow relies on a
  // non-awaited row having either `direct` or `located` set.
  const auto direct = [](std::string_view name, FileRow::Direct run) {
    return FileRow{.name = name, .direct = run};
  };
  const auto located = [](std::string_view name, FileRow::Located run, bool writing = false) {
    return FileRow{.name = name, .located = run, .writing = writing};
  };
  const auto awaited = [](std::string_view name, FileRow::Awaited run) {
    return FileRow{.name = name, .awaited = run};
  };
  // Rows passed through here are refused by the shell while it quits; all others stay reachable so
  // saves can finish.
  const auto notDuringQuit = [](FileRow row) {
    row.allowedWhileQuitting = false;
    return row;
  };
  constexpr bool kForWriting = true;
  // A function-local static, built once on the first call; operations() keeps references to these
  // elements, which stay valid because the vector is never changed.
  static const std::vector<FileRow> rows = {
      // Saves and the release of a history reader name no location.
      direct("write-chunk", [](F& f, A a) { return f.write("write-chunk", a, false); }),
      direct("write-text-chunk", [](F& f, A a) { return f.write("write-text-chunk", a, false); }),
      direct("reuse-write-range", [](F& f, A a) { return f.write("reuse-write-range", a, false); }),
      direct("manifest-history-release",
             [](F& f, A a) { return a[0].is_string() ? f.releaseHistory(a) : f.unsupported(a); }),
      direct("permission", [](F& f, A a) { return f.permission(a); }),
      // Every other operation names a location first; an unusable one fails before the
      // operation looks at anything else.
      notDuringQuit(located("reveal-project-directory",
                            [](F& f, A a, I i) { return f.revealProjectDirectory(a, i); })),
      notDuringQuit(located("file-metadata", [](F& f, A a, I i) { return f.fileMetadata(a, i); })),
      located("same-entry", [](F& f, A a, I i) { return f.sameEntry(a, i); }),
      located("child", [](F& f, A a, I i) { return f.child(a, i); }),
      located(
          "remove", [](F& f, A a, I i) { return f.remove(a, i); }, kForWriting),
      located("entries", [](F& f, A a, I i) { return f.entries(a, i); }),
      located("manifest-history-groups",
              [](F& f, A a, I i) { return f.historyOperation("manifest-history-groups", a, i); }),
      located("manifest-history-open",
              [](F& f, A a, I i) { return f.historyOperation("manifest-history-open", a, i); }),
      located("manifest-history-purge",
              [](F& f, A a, I i) { return f.historyOperation("manifest-history-purge", a, i); }),
      located("file-version", [](F& f, A a, I i) { return f.fileVersion(a, i); }),
      located("read-file", [](F& f, A a, I i) { return f.readFile(a, i); }),
      located(
          "begin-write", [](F& f, A a, I i) { return f.beginWrite(a, i); }, kForWriting),
      // The long-running ones take their arguments over.
      awaited("finish-write", [](F& f, nlohmann::json a) { return f.finishWrite(std::move(a)); }),
      awaited("manifest-index",
              [](F& f, nlohmann::json a) { return f.indexManifest(std::move(a)); }),
      awaited("read-original-batch",
              [](F& f, nlohmann::json a) { return f.readOriginalBatch(std::move(a)); }),
  };
  return rows;
}

// Linear search by name. An unknown name and an awaited row both go to unsupported, which still
// resolves the first handle so that an unusable location fails the same way it does for a known
// name.
nlohmann::json DesktopFiles::perform(const std::string& operation,
                                     const nlohmann::json& arguments) {
  const auto& rows = fileRows();
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const FileRow& candidate) {
    return candidate.name == operation;
  });
  if (row == rows.end() || row->awaited) return unsupported(arguments);
  return performRow(*row, arguments);
}

// Awaited rows are bound directly to their function; every immediate row goes through
// performOnLane, which moves its file work onto the lane of the grant it names. Capturing `&row`
// is sound only because the rows are static.
std::vector<PageOperation> DesktopFiles::operations() {
  std::vector<PageOperation> table;
  for (const auto& row : fileRows()) {
    if (row.awaited) {
      table.push_back({row.name,
                       PageOperation::Awaited([this, run = row.awaited](nlohmann::json a) {
                         return run(*this, std::move(a));
                       }),
                       row.allowedWhileQuitting});
    } else {
      table.push_back({row.name, PageOperation::Awaited([this, &row](nlohmann::json a) {
                         return performOnLane(row, std::move(a));
                       }),
                       row.allowedWhileQuitting});
    }
  }
  return table;
}

// The argument list is checked before anything else; a located row then gets its first handle
// resolved, for writing when the row asks for it, which is how "remove" and "begin-write" require
// a writable grant.
nlohmann::json DesktopFiles::performRow(const FileRow& row, const nlohmann::json& arguments) {
  if (!arguments.is_array() || arguments.empty()) throw error(ErrorName::OperationError);
  if (row.direct) return row.direct(*this, arguments);
  return row.located(*this, arguments, resolve(arguments[0], row.writing));
}

// Always throws: OperationError for a bad list, the resolution error for an unusable first handle,
// else NotSupportedError.
nlohmann::json DesktopFiles::unsupported(const nlohmann::json& arguments) const {
  if (!arguments.is_array() || arguments.empty()) throw error(ErrorName::OperationError);
  // An unusable location fails first, as it does for every known name.
  resolve(arguments[0], false);
  throw error(ErrorName::NotSupportedError);
}

// Write access is asked only when there are at least two arguments and the last is true; for
// example [handle, true] checks writing and [handle] checks reading. Every DesktopError becomes
// "denied", so this never throws one to the page.
nlohmann::json DesktopFiles::permission(const nlohmann::json& arguments) const {
  const bool writable =
      arguments.size() > 1 && arguments.back().is_boolean() && arguments.back().get<bool>();
  constexpr std::string_view denied = "denied";
  try {
    const auto item = resolve(arguments[0], writable);
    const auto opened = openItem(item, item.path, item.kind);
    struct stat status {};
    // The item is opened first so that the granted-folder and link checks apply before access()
    // looks at the plain joined path.
    if (::fstat(opened.get(), &status) != 0) return denied;
    const auto path = joined(item.location, item.path);
    if (::access(path.c_str(), writable ? W_OK : R_OK) != 0) return denied;
    // A volume that turned itself read-only after an error still passes access().
    return writable && volumeReadOnly(status.st_dev) ? denied : "granted";
  } catch (const DesktopError&) {
    return denied;
  }
}

// Accepts only a single-argument call on a directory two names below the grant root, the first of
// them the name above; anything else is NotAllowedError.
std::filesystem::path DesktopFiles::projectDirectory(const nlohmann::json& arguments,
                                                     const ResolvedItem& item) const {
  if (item.kind != FileKind::Directory || arguments.size() != 1 || item.path.size() != 2 ||
      item.path[0] != kProjectResources)
    throw error(ErrorName::NotAllowedError);
  // Showing a folder still needs a grant that allows writing.
  const auto writable = resolve(arguments[0], true);
  // The descriptor is dropped at once: opening only proves the folder is still reachable below the
  // granted one without a link; the workspace is then given the joined path.
  openItem(writable, writable.path, FileKind::Directory);
  return joined(writable.location, writable.path);
}

nlohmann::json DesktopFiles::revealProjectDirectory(const nlohmann::json& arguments,
                                                    const ResolvedItem& item) {
  if (auto opened = services_.workspace.openFolder(projectDirectory(arguments, item)); !opened)
    throw error(ErrorName::NotFoundError).withDetail(std::move(opened.reason));
  return nullptr;
}

// Exactly one argument and a file handle; lastModified is whole milliseconds sent as a JSON
// number, and type comes from the name's extension and is empty without one.
nlohmann::json DesktopFiles::fileMetadata(const nlohmann::json& arguments,
                                          const ResolvedItem& item) const {
  if (item.kind != FileKind::File || arguments.size() != 1)
    throw error(ErrorName::TypeMismatchError);
  const auto file = openItem(item, item.path, item.kind);
  const auto status = regularInfo(file);
  const auto name = itemName(item);
  return nlohmann::json::object({
      {"name", name},
      {"lastModified", static_cast<double>(wholeMilliseconds(status.st_mtim))},
      {"size", static_cast<std::int64_t>(status.st_size)},
      {"type", mimeType(name)},
  });
}

// Both handles are resolved and opened, so each must still be usable; the answer compares device
// and inode and is a JSON boolean.
nlohmann::json DesktopFiles::sameEntry(const nlohmann::json& arguments,
                                       const ResolvedItem& item) const {
  if (arguments.size() != 2) throw error(ErrorName::OperationError);
  const auto other = resolve(arguments[1], false);
  const auto first = openItem(item, item.path, item.kind);
  const auto second = openItem(other, other.path, other.kind);
  struct stat a {
  }, b{};
  if (::fstat(first.get(), &a) != 0 || ::fstat(second.get(), &b) != 0) throw failure();
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Arguments are [handle, name, kind, create]. The directory is opened before the count and kind
// checks, so an unusable location fails before OperationError is considered.
nlohmann::json DesktopFiles::child(const nlohmann::json& arguments, const ResolvedItem& item) {
  if (item.kind != FileKind::Directory || arguments.size() < 2 || !arguments[1].is_string() ||
      !validName(arguments[1].get_ref<const std::string&>()))
    throw error(ErrorName::TypeMismatchError);
  const auto& name = arguments[1].get_ref<const std::string&>();
  const auto directory = openItem(item, item.path, FileKind::Directory);

  if (arguments.size() != 4 || !arguments[2].is_string() || !arguments[3].is_boolean() ||
      !hasStringGrant(arguments[0]))
    throw error(ErrorName::OperationError);
  const auto& kind = arguments[2].get_ref<const std::string&>();
  if (kind != FileKind::Directory && kind != FileKind::File) throw error(ErrorName::OperationError);

  // Creating needs the grant to be writable, checked by resolving again for writing. An existing
  // item of that name is accepted (EEXIST) and simply reopened below; a new file is made with
  // O_EXCL and mode 0600 and closed at once.
  if (arguments[3].get<bool>()) {
    resolve(arguments[0], true);
    if (kind == FileKind::Directory) {
      if (::mkdirat(directory.get(), name.c_str(), 0700) != 0 && errno != EEXIST) throw failure();
    } else {
      UniqueFd created(::openat(directory.get(), name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!created && errno != EEXIST) throw failure();
    }
  }
  const auto path = extended(item.path, name);
  // Confirms the child exists with the asked kind, reached without following a link, before its
  // descriptor is answered.
  openItem(item, path, kind);
  return descriptor(handleGrant(arguments[0]), path, kind, name);
}

// The row resolves the folder for writing. The name must pass validName, and unlinkat with flags 0
// removes a file name, not a folder.
nlohmann::json DesktopFiles::remove(const nlohmann::json& arguments, const ResolvedItem& item) {
  if (item.kind != FileKind::Directory || arguments.size() < 2 || !arguments[1].is_string() ||
      !validName(arguments[1].get_ref<const std::string&>()))
    throw error(ErrorName::TypeMismatchError);
  const auto& name = arguments[1].get_ref<const std::string&>();
  const auto directory = openItem(item, item.path, FileKind::Directory);
  // Only an existing regular file is removed: never a folder, never through a link.
  openItem(item, extended(item.path, name), FileKind::File);
  if (::unlinkat(directory.get(), name.c_str(), 0) != 0) throw failure();
  return nullptr;
}

// Only the first argument is read; any further arguments are ignored.
nlohmann::json DesktopFiles::entries(const nlohmann::json& arguments,
                                     const ResolvedItem& item) const {
  if (item.kind != FileKind::Directory || !hasStringGrant(arguments[0]))
    throw error(ErrorName::OperationError);
  const auto grant = handleGrant(arguments[0]);
  const auto directory = openItem(item, item.path, FileKind::Directory);

  // fdopendir takes ownership of the descriptor it is given and closedir closes it, so it gets a
  // duplicate and `directory` stays open for the fstatat calls below.
  UniqueFd duplicate(::fcntl(directory.get(), F_DUPFD_CLOEXEC, 0));
  if (!duplicate) throw failure();
  DIR* stream = ::fdopendir(duplicate.get());
  if (!stream) throw failure();
  // Released only after fdopendir succeeded, so that the descriptor is closed once, by closedir.
  duplicate.release();  // the stream owns it now
  struct Closer {
    DIR* stream;
    ~Closer() { ::closedir(stream); }
  } closer{stream};

  // The folder is read to its end first, the names packed into one buffer, and the records
  // are made after: the reading then stays within the kernel's caches, and the list is
  // allocated once at its size.
  struct Listed {
    std::size_t end;  // of the name in `names`
    bool directory;
  };
  std::string names;
  std::vector<Listed> listed;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    // Names that are not valid UTF-8 or fail validName are skipped silently rather than failing
    // the listing.
    if (!isValidUtf8(name) || !validName(name)) continue;
    struct stat status {};
    // Links are not followed, so a link is neither a folder nor a regular file and is skipped; an
    // entry that vanished since readdir is skipped too.
    if (::fstatat(directory.get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) continue;
    names.append(name);
    // Stores the end offset of each name. Example: "ab" then "c" give names "abc" and ends 2 and
    // 3, so the second record takes substr(2, 1), which is "c".
    listed.push_back({names.size(), S_ISDIR(status.st_mode)});
  }

  // The grant is converted to JSON once and shared by every record.
  const nlohmann::json grantValue = grant;
  nlohmann::json records(nlohmann::json::value_t::array);
  auto& list = *records.get_ptr<nlohmann::json::array_t*>();
  list.reserve(listed.size());
  std::size_t begin = 0;
  for (const auto& [end, isDirectory] : listed) {
    list.push_back(childDescriptor(grantValue, item.path,
                                   isDirectory ? FileKind::Directory : FileKind::File,
                                   names.substr(begin, end - begin)));
    begin = end;
  }
  return records;
}

// Exactly one argument and a file handle; the token comes from the file's identity taken from
// fstat.
nlohmann::json DesktopFiles::fileVersion(const nlohmann::json& arguments,
                                         const ResolvedItem& item) const {
  if (item.kind != FileKind::File || arguments.size() != 1)
    throw error(ErrorName::TypeMismatchError);
  const auto file = openItem(item, item.path, item.kind);
  const auto status = regularInfo(file);
  // Without nanoseconds a same-second rewrite could keep its token; no token is safer.
  if (status.st_mtim.tv_nsec == 0 || status.st_ctim.tv_nsec == 0) return nullptr;
  return FileIdentity::of(status).version();
}

// Arguments are [handle, offset, version]. The file is opened and its identity taken before the
// arguments are checked; offset 0 needs no version, while any later offset must bring the version
// of the file as it is now, so a change between slices is caught.
nlohmann::json DesktopFiles::readFile(const nlohmann::json& arguments,
                                      const ResolvedItem& item) const {
  if (item.kind != FileKind::File) throw error(ErrorName::TypeMismatchError);
  const auto file = openItem(item, item.path, item.kind);
  const auto before = regularInfo(file);
  const auto identity = FileIdentity::of(before);
  const auto version = identity.version();

  if (arguments.size() != 3 || !arguments[1].is_number_integer()) throw changedWhileRead();
  // An unsigned offset is compared against the size before it is read as a signed value, so a
  // number beyond the signed range cannot turn into a negative offset.
  if (arguments[1].is_number_unsigned() &&
      arguments[1].get<std::uint64_t>() > static_cast<std::uint64_t>(identity.size))
    throw changedWhileRead();
  const auto offset = arguments[1].get<std::int64_t>();
  if (offset < 0 || offset > identity.size) throw changedWhileRead();
  if (offset != 0 &&
      (!arguments[2].is_string() || arguments[2].get_ref<const std::string&>() != version))
    throw changedWhileRead();

  // Example: size 3,000,000 and offset 2,097,152 give 902,848 bytes; an offset equal to the size
  // gives an empty slice.
  const auto count = std::min(identity.size - offset, kMaximumSlice);
  std::string bytes(static_cast<std::size_t>(count), '\0');
  // A short read means the file shrank under the reader.
  if (readAt(file.get(), bytes.data(), bytes.size(), static_cast<std::uint64_t>(offset)) <
      bytes.size())
    throw changedWhileRead();
  // The identity is taken again after reading; any difference from the one before means the bytes
  // may mix two states of the file.
  if (FileIdentity::of(regularInfo(file)) != identity) throw changedWhileRead();

  const auto name = itemName(item);
  // Unlike fileMetadata, this keeps fractional milliseconds: tv_sec 1 and tv_nsec 500,000 give
  // 1000.5.
  const double modified = static_cast<double>(before.st_mtim.tv_sec) * 1000.0 +
                          static_cast<double>(before.st_mtim.tv_nsec) / 1'000'000.0;
  return nlohmann::json::object({
      {"bytes", base64Encode(bytes)},
      {"type", mimeType(name)},
      {"modified", modified},
      {"version", version},
      {"size", identity.size},
  });
}

}  // namespace velmira

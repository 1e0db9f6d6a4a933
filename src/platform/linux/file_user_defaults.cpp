/*
 * Keeps settings as one JSON object in a single file. The constructor reads the file once, and get
 * answers from the in-memory copy. set and remove change a copy, let save write it, and adopt it
 * only after save returns, so a throwing write leaves memory matching the file. A file that exists
 * but cannot be read or parsed sets damaged_, and the first save renames it aside before writing.
 */
#include "platform/linux/file_user_defaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/app_identity.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/small_file.h"

namespace velmira::gtk {

namespace {

// Settings files stay small; anything larger is not ours.
constexpr std::size_t kMaximumBytes = 16 * 1024 * 1024;

// The whole regular file, never through a final link and never blocking on a FIFO; none when
// it is missing or (with `unreadable` set) cannot be read as a store.
std::optional<std::string> readSmallFile(const std::filesystem::path& file, bool& unreadable) {
  // Cleared first so a value left by the caller never survives a successful read.
  unreadable = false;
  try {
    CappedRead read = readRegularFile(file, kMaximumBytes);
    if (read.status == CappedRead::Status::read) return std::move(read.bytes);
    // A missing file is not damage; any other failed read is.
    unreadable = read.status != CappedRead::Status::absent;
  } catch (const std::system_error&) {
    unreadable = true;
  }
  return std::nullopt;
}

void ensureFolder(const std::filesystem::path& folder) {
  makePrivateFolder(folder);
  struct stat st {};
  // lstat, not stat: a link at the folder's path is not a directory and is refused.
  if (::lstat(folder.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "settings folder");
  if (!S_ISDIR(st.st_mode))
    throw std::system_error(ENOTDIR, std::generic_category(), "settings folder");
  if (st.st_uid != ::geteuid())
    throw std::system_error(EPERM, std::generic_category(), "settings folder of another user");
}

}  // namespace

std::filesystem::path FileUserDefaults::fileForSuite(const std::string& suite) {
  return xdgConfigHome() / suite / "defaults.json";
}

FileUserDefaults::FileUserDefaults(std::filesystem::path file) : file_(std::move(file)) {
  bool unreadable = false;
  auto bytes = readSmallFile(file_, unreadable);
  if (!bytes) {
    // Only a file that exists but could not be read counts as damaged; either way values_ stays an
    // empty object.
    damaged_ = unreadable;
    return;
  }
  if (auto parsed = parseJsonObject(*bytes))
    values_ = std::move(*parsed);
  else
    damaged_ = true;
}

std::optional<nlohmann::json> FileUserDefaults::get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void FileUserDefaults::set(const std::string& key, const nlohmann::json& value) {
  // No change, no write: a rewrite waits for the disk twice (file and folder).
  if (!damaged_ && values_.contains(key) && values_[key] == value) return;
  auto changed = values_;
  changed[key] = value;
  save(changed);
  values_ = std::move(changed);
}

void FileUserDefaults::remove(const std::string& key) {
  // Removing an absent key never touches the disk.
  if (!values_.contains(key)) return;
  auto changed = values_;
  changed.erase(key);
  save(changed);
  values_ = std::move(changed);
}

void FileUserDefaults::save(const nlohmann::json& values) {
  ensureFolder(file_.parent_path());
  if (damaged_) {
    auto aside = file_;
    aside += ".damaged";
    // ENOENT is accepted: with nothing to keep aside, the write goes ahead.
    if (::rename(file_.c_str(), aside.c_str()) != 0 && errno != ENOENT)
      throw std::system_error(errno, std::generic_category(), "damaged settings kept aside");
    damaged_ = false;
  }
  // Indented by two, non-ASCII kept as UTF-8, and invalid UTF-8 replaced rather than thrown on.
  const std::string bytes =
      values.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  replaceFile(file_, bytes, 0600);
}

}  // namespace velmira::gtk

#include "platform/linux/file_user_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/app_identity.h"

namespace velmira::gtk {

namespace {

// Settings files stay small; anything larger is not ours.
constexpr off_t kMaximumBytes = 16 * 1024 * 1024;

// Reads the whole regular file without following a final link; none when it is missing.
std::optional<std::string> readSmallFile(const std::filesystem::path& file, bool& unreadable) {
  unreadable = false;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    unreadable = errno != ENOENT;
    return std::nullopt;
  }
  std::string bytes;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaximumBytes) {
    ::close(fd);
    unreadable = true;
    return std::nullopt;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      unreadable = true;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ensureFolder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder.parent_path(), error);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

std::filesystem::path FileUserDefaults::fileForSuite(const std::string& suite) {
  return xdgConfigHome() / suite / "defaults.json";
}

FileUserDefaults::FileUserDefaults(std::filesystem::path file) : file_(std::move(file)) {
  bool unreadable = false;
  auto bytes = readSmallFile(file_, unreadable);
  if (!bytes) {
    damaged_ = unreadable;
    return;
  }
  auto parsed = nlohmann::json::parse(*bytes, nullptr, false);
  if (parsed.is_object())
    values_ = std::move(parsed);
  else
    damaged_ = true;
}

std::optional<nlohmann::json> FileUserDefaults::get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void FileUserDefaults::set(const std::string& key, const nlohmann::json& value) {
  values_[key] = value;
  save();
}

void FileUserDefaults::remove(const std::string& key) {
  if (values_.erase(key) == 0) return;
  save();
}

void FileUserDefaults::save() {
  lastWriteSucceeded_ = false;
  const auto folder = file_.parent_path();
  if (!ensureFolder(folder)) return;
  if (damaged_) {
    auto aside = file_;
    aside += ".damaged";
    if (::rename(file_.c_str(), aside.c_str()) != 0 && errno != ENOENT) return;
    damaged_ = false;
  }
  std::string temporary = (folder / ".defaults-XXXXXX").string();
  // mkostemp creates the file exclusively with mode 0600.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return;
  const std::string bytes =
      values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temporary.c_str(), file_.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return;
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  lastWriteSucceeded_ = true;
}

}  // namespace velmira::gtk

#include "agent/antigravity_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "agent/agent_files.h"
#include "common/desktop_error.h"
#include "common/paths.h"
#include "common/shared_settings.h"
#include "common/unique_fd.h"

namespace velmira {
namespace fs = std::filesystem;

namespace {

constexpr int kEditAttempts = 3;
// How long another program's rewrite in place (truncate, then write) may leave a file empty or
// half written: a file changed more recently than this that reads so is not taken at its word.
constexpr std::chrono::milliseconds kSettleTime(50);

[[noreturn]] void notAllowed() { throw DesktopError(ErrorName::NotAllowedError); }

bool resolvesToItself(const fs::path& path) {
  try {
    return canonicalisePath(path) == path;
  } catch (const std::exception&) {
    return false;
  }
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The file is still the one that was read (or still absent): same identity, size,
// modification and change times.
bool unchanged(const fs::path& file, bool present, const struct stat& before) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return errno == ENOENT && !present;
  if (!present) return false;
  return info.st_dev == before.st_dev && info.st_ino == before.st_ino &&
         info.st_size == before.st_size && sameTime(info.st_mtim, before.st_mtim) &&
         sameTime(info.st_ctim, before.st_ctim);
}

// How long ago the file was last changed (its change time, which no program can set back); a
// time ahead of the clock (a clock set back, another machine's) counts by its distance, so a
// file is never taken for changing for ever.
std::chrono::nanoseconds sinceChange(const struct stat& info) {
  const auto changed =
      std::chrono::seconds(info.st_ctim.tv_sec) + std::chrono::nanoseconds(info.st_ctim.tv_nsec);
  return std::chrono::abs(systemWallClock().now().time_since_epoch() - changed);
}

}  // namespace

std::optional<fs::path> workspaceFile(const fs::path& root, const std::vector<std::string>& path,
                                      bool create) {
  struct stat info {};
  if (!resolvesToItself(root) || ::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw DesktopError(ErrorName::NotFoundError, kWorkspaceUnavailable);
  }
  fs::path folder = root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    folder /= path[i];
    if (::lstat(folder.c_str(), &info) != 0) {
      if (errno != ENOENT) throwErrno(("examine " + folder.string()).c_str());
      if (!create) return std::nullopt;
      if (::mkdir(folder.c_str(), 0777) != 0) throwErrno(("make " + folder.string()).c_str());
      if (::lstat(folder.c_str(), &info) != 0) throwErrno(("examine " + folder.string()).c_str());
    }
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode) || !resolvesToItself(folder)) notAllowed();
  }
  return folder / path.back();
}

void edit(const fs::path& file, const EditTransform& transform) {
  if (!resolvesToItself(file.parent_path())) notAllowed();
  std::optional<std::string> earlier;  // what the previous attempt of this edit read
  const auto giveUpAt = [](int attempt) {
    if (attempt == kEditAttempts)
      throw DesktopError::failure("file kept changing while it was edited");
  };
  for (int attempt = 1;; ++attempt) {
    CappedRead read;
    try {
      read = readRegularFile(file, kMaximumEditedFileBytes);
    } catch (const std::system_error&) {
      notAllowed();  // an item that cannot be opened or examined
    }
    if (read.status == CappedRead::Status::notRegular ||
        read.status == CappedRead::Status::tooLarge) {
      notAllowed();
    }
    const bool present = read.status == CappedRead::Status::read;
    // An empty or unreadable read of a file that is changing may have met another program
    // between truncating the file and writing it: it is read again once the file has had time
    // to settle, and never taken for the file's content.
    const bool differs = earlier && (!present || *earlier != read.bytes);
    earlier = present ? std::optional<std::string>(read.bytes) : std::nullopt;
    const auto changing = [&] {
      return differs || sinceChange(read.info) < kSettleTime ||
             !unchanged(file, present, read.info);
    };
    const auto readAgain = [&] {
      giveUpAt(attempt);
      const auto wait = kSettleTime - sinceChange(read.info);  // at most kSettleTime
      if (wait > wait.zero()) std::this_thread::sleep_for(wait);
    };
    if (present && read.bytes.empty() && changing()) {
      readAgain();
      continue;
    }
    std::optional<std::string> current;
    if (present) current = std::move(read.bytes);
    std::optional<std::string> next;
    try {
      next = transform(current);
    } catch (const UnsettledContent&) {
      if (!present || !changing()) throw;
      readAgain();
      continue;
    }
    if (!current && !next) return;
    if (current && next && *current == *next) return;
    if (!unchanged(file, present, read.info)) {
      giveUpAt(attempt);
      continue;  // written by someone else meanwhile: start again from what is there now
    }
    if (!next) {
      if (::unlink(file.c_str()) != 0) throwErrno(("remove " + file.string()).c_str());
      return;
    }
    replaceFile(file, *next, present ? static_cast<mode_t>(read.info.st_mode & 07777) : 0600);
    return;
  }
}

}  // namespace velmira

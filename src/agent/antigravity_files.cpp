#include "agent/antigravity_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/agent_files.h"
#include "common/desktop_error.h"
#include "common/paths.h"
#include "common/unique_fd.h"

namespace velmira {
namespace fs = std::filesystem;

namespace {

constexpr int kEditAttempts = 3;

[[noreturn]] void notAllowed() { throw DesktopError(ErrorName::NotAllowedError); }

bool resolvesToItself(const fs::path& path) {
  try {
    return canonicalisePath(path) == path;
  } catch (const std::exception&) {
    return false;
  }
}

// The file is still the one that was read (or still absent): same identity, size and
// modification time.
bool unchanged(const fs::path& file, bool present, const struct stat& before) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return errno == ENOENT && !present;
  if (!present) return false;
  return info.st_dev == before.st_dev && info.st_ino == before.st_ino &&
         info.st_size == before.st_size && info.st_mtim.tv_sec == before.st_mtim.tv_sec &&
         info.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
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
    std::optional<std::string> current;
    if (present) current = std::move(read.bytes);

    const std::optional<std::string> next = transform(current);
    if (!current && !next) return;
    if (current && next && *current == *next) return;
    if (!unchanged(file, present, read.info)) {
      if (attempt == kEditAttempts)
        throw DesktopError::failure("file kept changing while it was edited");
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

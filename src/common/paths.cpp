#include "common/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace velmira {
namespace fs = std::filesystem;

namespace {

fs::path withoutTrailingSeparator(fs::path p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(std::move(s));
}

// realpath(3) of an item known to exist; errors throw.
fs::path realPath(const fs::path& p) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) throwErrno(("realpath " + p.native()).c_str());
  return fs::path(resolved.get());
}

}  // namespace

// Walks the components: while they exist each is resolved against the real path so far (so a
// ".." after a link leaves the link's target); from the first missing one they are kept as
// written, and a ".." that climbs back out of the missing tail resumes resolving.
fs::path canonicalisePath(const fs::path& path) {
  const fs::path absolute = path.is_absolute() ? path : fs::current_path() / path;
  fs::path real = "/";
  std::vector<fs::path> missing;
  for (const auto& part : absolute.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!missing.empty()) missing.pop_back();
      else real = real.parent_path();
      continue;
    }
    if (!missing.empty()) {
      missing.push_back(part);
      continue;
    }
    const fs::path next = real / part;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) throwErrno(("lstat " + next.native()).c_str());
      missing.push_back(part);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // A dangling link is kept as written; a link to something is replaced by its target.
      struct stat target;
      if (::stat(next.c_str(), &target) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) throwErrno(("stat " + next.native()).c_str());
        missing.push_back(part);
        continue;
      }
      real = realPath(next);
    } else {
      real = next;
    }
  }
  for (const auto& part : missing) real /= part;
  return real;
}

fs::path resolvedFolder(const fs::path& folder) {
  if (!folder.is_absolute()) return folder;
  try {
    return canonicalisePath(folder);
  } catch (const std::system_error&) {
    return folder;  // the checks of whoever uses it report the folder itself
  }
}

// Textual first: "/a/link/../b" is "/a/b" whatever "link" points at. Only then are links
// resolved, so the result names the folder the user wrote rather than the kernel's reading.
std::optional<std::string> directoryURL(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string standard = fs::path(path).lexically_normal().string();
  while (standard.size() > 1 && standard.back() == '/') standard.pop_back();
  try {
    return canonicalisePath(standard).string();
  } catch (const std::exception&) {
    // An unreadable prefix: the path stays as written, as the platform's resolution leaves it.
    return standard;
  }
}

namespace {

// mkdir 0700; false when something is already at `p` and it is a folder (links followed).
bool makeOne(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) == 0) return true;
  const int error = errno;
  if (error != EEXIST) throwErrno(error, ("mkdir " + p.native()).c_str());
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throwErrno(("stat " + p.native()).c_str());
  if (!S_ISDIR(st.st_mode)) throwErrno(ENOTDIR, ("mkdir " + p.native()).c_str());
  return false;
}

}  // namespace

bool makePrivateFolder(const fs::path& folder, MissingParents parents) {
  if (parents == MissingParents::refuse) return makeOne(folder);
  // mkdir before any stat, so a folder made meanwhile by another process is simply there.
  fs::path prefix;
  bool made = false;
  for (const auto& part : folder) {
    prefix /= part;
    if (part == "/" || part.empty()) continue;
    made = makeOne(prefix);
  }
  return made;
}

void makeNewPrivateFolder(const fs::path& folder) {
  if (!makeOne(folder)) throwErrno(EEXIST, ("mkdir " + folder.native()).c_str());
}

fs::path ensurePrivateFolder(const fs::path& path, PrivateFolderOptions options) {
  const std::string& text = path.native();
  if (options.requireAbsolute && (text.empty() || text.front() != '/'))
    throw PrivateFolderError("private folder: path is not absolute: " + text);

  if (options.create) {
    // Anything at the path, a dangling link too, is left to the checks below.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) throwErrno(("lstat " + text).c_str());
      makePrivateFolder(path,
                        options.createParents ? MissingParents::make : MissingParents::refuse);
    }
  }

  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throwErrno(("lstat " + text).c_str());

  if (!options.noFollowFinal && canonicalisePath(path) != withoutTrailingSeparator(path))
    throw PrivateFolderError("private folder: path changes when links are resolved: " + text);
  if (!S_ISDIR(st.st_mode)) throw PrivateFolderError("private folder: not a directory: " + text);
  if (st.st_uid != ::geteuid())
    throw PrivateFolderError("private folder: owned by another user: " + text);
  if ((st.st_mode & 07777) != 0700)
    throw PrivateFolderError("private folder: permissions are not 0700: " + text);
  return path;
}

fs::path repairPrivateFolder(const fs::path& folder, PrivateFolderOptions options) {
  if (options.requireAbsolute && !folder.is_absolute()) return ensurePrivateFolder(folder, options);
  try {
    return ensurePrivateFolder(folder, options);
  } catch (const PrivateFolderError&) {
    // Examined below through a descriptor that follows no link.
  }
  const std::string& text = folder.native();
  const UniqueFd fd(
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throwErrno(("private folder: open " + text).c_str());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throwErrno(("private folder: fstat " + text).c_str());
  if (info.st_uid != ::geteuid())
    throwErrno(EACCES, ("private folder: owned by another user: " + text).c_str());
  // A link above it would have the mode of a folder elsewhere changed.
  if (!options.noFollowFinal && canonicalisePath(folder) != withoutTrailingSeparator(folder))
    throwErrno(ELOOP, ("private folder: path changes when links are resolved: " + text).c_str());
  if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
    throwErrno(("private folder: fchmod " + text).c_str());
  options.create = false;
  try {
    return ensurePrivateFolder(folder, options);
  } catch (const PrivateFolderError& error) {
    throwErrno(ELOOP, error.what());  // replaced by a link meanwhile
  }
}

}  // namespace velmira

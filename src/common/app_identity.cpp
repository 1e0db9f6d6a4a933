#include "common/app_identity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/codex_protocol.h"
#include "common/paths.h"
#include "common/sha256.h"
#include "common/small_file.h"
#include "common/unique_fd.h"

namespace velmira {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return resolvedFolder(value);
}

// The effective user's entry in the password database, as much of it as is needed here.
struct UserEntry {
  std::string name;
  gid_t group = 0;
  std::string home;  // empty when the entry names none
};

std::optional<UserEntry> userEntry() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* result = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) != 0 ||
      result == nullptr)
    return std::nullopt;
  UserEntry user{result->pw_name != nullptr ? result->pw_name : "", result->pw_gid, {}};
  if (result->pw_dir != nullptr && result->pw_dir[0] == '/') user.home = result->pw_dir;
  return user;
}

// A group whose members may write where the user writes: the user's own primary group with no
// other member listed (a user private group, whose umask 002 makes folders 0775).
bool groupOfTheUserAlone(gid_t group) {
  const auto user = userEntry();
  if (!user || user->group != group) return false;
  long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct group entry;
  struct group* result = nullptr;
  if (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr)
    return false;
  for (char** member = result->gr_mem; *member != nullptr; ++member)
    if (user->name != *member) return false;
  return true;
}

enum class Shared { refused, stickyAllowed };

// A folder on the way to the user's temporary folder must be one that nobody else can rename,
// replace or fill: the user's or root's, and writable by no other user (a sticky folder above
// a link's target, such as /tmp, keeps others from moving what the user owns in it). Otherwise
// another user could move the temporary folder away mid-session, so that a later start made a
// second one and ran beside the first, or take it first and block every start.
void requireGuardedFolder(const fs::path& folder, Shared shared = Shared::refused) {
  const std::string& text = folder.native();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) throwErrno(("lstat " + text).c_str());
  if (S_ISLNK(st.st_mode))
    throw PrivateFolderError("user temporary folder: " + text + " is a link");
  if (!S_ISDIR(st.st_mode))
    throw PrivateFolderError("user temporary folder: " + text + " is not a folder");
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    throw PrivateFolderError("user temporary folder: " + text + " belongs to another user (uid " +
                             std::to_string(st.st_uid) + ")");
  const bool others = (st.st_mode & S_IWOTH) != 0 ||
                      ((st.st_mode & S_IWGRP) != 0 && !groupOfTheUserAlone(st.st_gid));
  if (others && !(shared == Shared::stickyAllowed && (st.st_mode & S_ISVTX) != 0)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw PrivateFolderError("user temporary folder: " + text +
                             " can be written by other users (mode " + mode + ")");
  }
}

// Makes `folder` 0700 when nothing is there; what is there is left to the checks.
void makeWhenMissing(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) return;
  if (errno != ENOENT) throwErrno(("lstat " + folder.native()).c_str());
  makePrivateFolder(folder, MissingParents::refuse);
}

bool isBelow(const fs::path& path, const fs::path& folder) {
  const auto [end, at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end() && at != path.end();
}

}  // namespace

fs::path passwordDatabaseHome() {
  if (auto user = userEntry(); user && !user->home.empty()) return user->home;
  throw std::runtime_error("no home folder for the current user");
}

fs::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
    return resolvedFolder(home);
  return resolvedFolder(passwordDatabaseHome());
}

fs::path xdgDataHome() {
  return absoluteVariable("XDG_DATA_HOME").value_or(homeFolder() / ".local" / "share");
}

fs::path xdgCacheHome() {
  return absoluteVariable("XDG_CACHE_HOME").value_or(homeFolder() / ".cache");
}

fs::path xdgConfigHome() {
  return absoluteVariable("XDG_CONFIG_HOME").value_or(homeFolder() / ".config");
}

std::optional<fs::path> codexHomeFolder() {
  const std::string variable(codex::kCodexHomeVariable);
  if (const char* home = std::getenv(variable.c_str()); home != nullptr && home[0] != '\0') {
    if (home[0] != '/') return std::nullopt;
    return resolvedFolder(home);
  }
  return homeFolder() / ".codex";
}

namespace {

std::string machineIdentity(const TemporaryFolderPlaces& places) {
  std::string identity;
  for (const auto& file : places.machineIdentities) {
    try {
      const auto read = readRegularFile(file, 4096);
      if (read.status != CappedRead::Status::read) continue;
      identity = read.bytes.substr(0, read.bytes.find('\n'));
    } catch (const std::exception&) {
      continue;
    }
    if (!identity.empty()) break;
  }
  if (identity.empty()) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) identity = host;
  }
  return identity;
}

fs::path velmiraFolder(const TemporaryFolderPlaces& places) {
  const fs::path home = resolvedFolder(places.home.empty() ? passwordDatabaseHome() : places.home);
  // A link at ~/.cache is the user's own doing: the folder is named where it really lies.
  return resolvedFolder(home / ".cache") / "velmira";
}

}  // namespace

std::string machineKey(const TemporaryFolderPlaces& places) {
  // Keyed, as the identity's own documentation asks of anything that derives names from it;
  // the user's id makes it a name of the user's own where two users' caches meet. Digested
  // without the crypto library, which the launcher does not load before the lock.
  return sha256Hex(sha256Standalone("velmira temporary folder\n" + std::to_string(::geteuid()) +
                                    "\n" + machineIdentity(places)))
      .substr(0, 16);
}

fs::path formerUserTemporaryFolderPath(const TemporaryFolderPlaces& places) {
  return velmiraFolder(places) /
         sha256Hex(sha256Standalone("velmira temporary folder\n" + machineIdentity(places)))
             .substr(0, 16);
}

fs::path userTemporaryFolderPath(const TemporaryFolderPlaces& places) {
  return velmiraFolder(places) / machineKey(places);
}

fs::path userTemporaryFolder(const TemporaryFolderPlaces& places) {
  const fs::path home = resolvedFolder(places.home.empty() ? passwordDatabaseHome() : places.home);
  if (!home.is_absolute()) throw PrivateFolderError("user temporary folder: no absolute home");
  const fs::path folder = userTemporaryFolderPath(places);
  const fs::path cache = folder.parent_path().parent_path();
  // From the home down, links resolved; above a ~/.cache that leads out of the home, every
  // folder up from the root, where a sticky one (/tmp) keeps what is the user's in it.
  std::vector<fs::path> above;
  const bool inside = isBelow(cache, home);
  for (fs::path at = cache.parent_path(); at != (inside ? home : at.root_path());
       at = at.parent_path())
    above.push_back(at);
  if (!inside) above.push_back(cache.root_path());
  requireGuardedFolder(home);
  for (auto at = above.rbegin(); at != above.rend(); ++at)
    requireGuardedFolder(*at, inside ? Shared::refused : Shared::stickyAllowed);
  makeWhenMissing(cache);
  requireGuardedFolder(cache);
  makeWhenMissing(cache / "velmira");
  requireGuardedFolder(cache / "velmira");
  return ensurePrivateFolder(folder, {.requireAbsolute = true});
}

}  // namespace velmira

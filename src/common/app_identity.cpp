#include "common/app_identity.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/paths.h"

namespace velmira {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

// The effective user's home as the system records it, whatever the environment says.
fs::path passwordDatabaseHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* result = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] == '/')
    return result->pw_dir;
  throw std::runtime_error("no home folder for the current user");
}

}  // namespace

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

fs::path userTemporaryFolder(const TemporaryFolderPlaces& places) {
  const std::string uid = std::to_string(::geteuid());
  try {
    return ensurePrivateFolder(places.runtimeRoot / uid, {.create = false});
  } catch (const std::exception&) {
    // None, or not private: a folder of our own.
  }
  try {
    return ensurePrivateFolder(places.sharedRoot / ("velmira-" + uid));
  } catch (const PrivateFolderError&) {
    // Someone else holds the name; the home is the user's own.
  }
  const fs::path home = places.home.empty() ? passwordDatabaseHome() : places.home;
  return ensurePrivateFolder(canonicalisePath(home) / ".cache" / "velmira-tmp",
                             {.createParents = true, .requireAbsolute = true});
}

}  // namespace velmira

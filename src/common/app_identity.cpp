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

}  // namespace

fs::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
    return resolvedFolder(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* result = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] != '\0')
    return resolvedFolder(result->pw_dir);
  throw std::runtime_error("no home folder for the current user");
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

fs::path userTemporaryFolder() {
  if (const auto runtime = absoluteVariable("XDG_RUNTIME_DIR")) {
    try {
      return ensurePrivateFolder(*runtime, {.create = false});
    } catch (const std::exception&) {
      // Not private: fall through to a folder of our own.
    }
  }
  const fs::path shared = fs::path("/tmp") / ("velmira-" + std::to_string(::geteuid()));
  try {
    return ensurePrivateFolder(shared);
  } catch (const PrivateFolderError&) {
    // Someone else holds the name; the cache folder is the user's own.
  }
  return ensurePrivateFolder(xdgCacheHome() / "velmira-tmp",
                             {.createParents = true, .requireAbsolute = true});
}

}  // namespace velmira

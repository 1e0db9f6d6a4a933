#include "common/app_identity.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/codex_protocol.h"
#include "common/paths.h"
#include "common/sha256.h"
#include "common/small_file.h"

namespace velmira {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return resolvedFolder(value);
}

}  // namespace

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

std::string machineKey(const TemporaryFolderPlaces& places) {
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
  // Keyed, as the identity's own documentation asks of anything that derives names from it;
  // digested without the crypto library, which the launcher does not load before the lock.
  return sha256Hex(sha256Standalone("velmira temporary folder\n" + identity)).substr(0, 16);
}

fs::path userTemporaryFolder(const TemporaryFolderPlaces& places) {
  const fs::path home = places.home.empty() ? passwordDatabaseHome() : places.home;
  // A link at ~/.cache is the user's own doing: the folder is named where it really lies.
  return ensurePrivateFolder(resolvedFolder(home / ".cache") / "velmira" / machineKey(places),
                             {.createParents = true, .requireAbsolute = true});
}

}  // namespace velmira

// AGENTS.md instruction grants: files granted without the picker, one per (scope, folder).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/app_identity.h"
#include "common/paths.h"
#include "common/uuid.h"
#include "store/desktop_files.h"

namespace velmira {
namespace {

constexpr std::string_view kInstructionFile = "AGENTS.md";

}  // namespace

std::optional<std::filesystem::path> DesktopFiles::globalInstructionDirectory() const {
  if (auto configured = services_.bundle.string("VelmiraAgentHostDirectory"))
    return std::filesystem::path(*configured);
  try {
    return codexHomeFolder();
  } catch (const std::exception&) {
    return std::nullopt;  // no home folder at all: no Codex home either
  }
}

nlohmann::json DesktopFiles::matchInstructions(const std::string& scope,
                                               const std::filesystem::path& directory,
                                               bool create) {
  std::optional<std::filesystem::path> canonical;
  try {
    canonical = canonicalisePath(directory);
  } catch (const std::system_error& error) {
    throw fileError(error.code().value());
  }
  const auto location = *canonical / kInstructionFile;

  // The canonical path holds no link, so none is followed on the way; the folder found is the
  // one the grant stands for, and the file is reached only through it.
  const UniqueFd folder = openFolderWithoutLinks(*canonical);
  struct stat folderStatus {};
  if (::fstat(folder.get(), &folderStatus) != 0) throw failure();
  if (create) {
    UniqueFd created(::openat(folder.get(), kInstructionFile.data(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!created && errno != EEXIST) throw failure();
  }
  UniqueFd file(::openat(folder.get(), kInstructionFile.data(),
                         O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file) throw failure();
  regularInfo(file);

  std::string grant;
  for (const auto& [id, match] : automaticInstructions) {
    if (match.scope == scope && match.directory == *canonical) {
      grant = id;
      break;
    }
  }
  if (grant.empty()) grant = Uuid::random().string();
  // Matched again, a grant stands for the folder found now.
  automaticInstructions[grant] = {scope, *canonical,
                                  static_cast<std::uint64_t>(folderStatus.st_dev),
                                  static_cast<std::uint64_t>(folderStatus.st_ino)};
  return nlohmann::json::object(
      {{"handle", descriptor(grant, {}, FileKind::File, std::string(kInstructionFile))},
       {"location", location.string()}});
}

void DesktopFiles::retainInstructionMatches(
    const std::map<std::string, std::filesystem::path>& scopes) {
  std::set<std::string> withdrawn;
  for (auto it = automaticInstructions.begin(); it != automaticInstructions.end();) {
    const auto kept = scopes.find(it->second.scope);
    if (kept != scopes.end() && canonicalFolder(kept->second) == it->second.directory) {
      ++it;
    } else {
      withdrawn.insert(it->first);
      it = automaticInstructions.erase(it);
    }
  }
  // Saves opened through a withdrawn grant end now; the page learns it on its next request.
  for (auto it = writers.begin(); it != writers.end();) {
    if (!withdrawn.contains(it->second.grant)) {
      ++it;
      continue;
    }
    if (it->second.directory) discardOnLane(std::move(it->second));
    it = writers.erase(it);
  }
}

}  // namespace velmira

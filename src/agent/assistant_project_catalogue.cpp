#include "agent/assistant_project_catalogue.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

#include "agent/agent_files.h"
#include "common/desktop_error.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/project_errors.h"
#include "common/sha256.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/url.h"
#include "common/uuid.h"

namespace velmira {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 4> kFolderMembers = {"gitFolder", "folder", "localFolder",
                                                            "nonGitFolder"};

[[noreturn]] void broken() { throw DesktopError(ErrorName::DataError, ProjectsMessage::Failed); }

std::string lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The names of the entries directly inside `directory`, hidden ones left out.
std::vector<std::string> listNames(const fs::path& directory) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), &::closedir);
  if (!dir) throwErrno(("list " + directory.string()).c_str());
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    errno = 0;
  }
  if (errno != 0) throwErrno(("list " + directory.string()).c_str());
  return names;
}

bool isDirectory(const std::string& folder) {
  struct stat info {};
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string AssistantLocalProject::folderKey(const std::string& folder) {
  return velmira::folderKey(folder);
}

std::optional<std::string> AssistantLocalProject::localFolder(const json& resource) {
  if (!resource.is_object()) return std::nullopt;
  for (const auto name : kFolderMembers) {
    const auto* member = jsonMember<json::object_t>(resource, name);
    const std::string* uri = member ? jsonMember<std::string>(*member, "folderUri") : nullptr;
    if (!uri) continue;
    const auto url = parseUrl(*uri);
    if (!url || lower(url->scheme) != "file") continue;
    if (!url->host.empty() && url->host != "localhost") continue;
    // The parser has vetted the escapes; a NUL byte can name no folder.
    const auto path = percentDecoded(url->path);
    if (!path) continue;
    if (auto folder = directoryURL(*path)) return folder;
  }
  return std::nullopt;
}

AssistantProjectCatalogue::AssistantProjectCatalogue(const fs::path& directory,
                                                     const std::optional<std::string>& restrictTo) {
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0 && errno == ENOENT) return;
  for (const auto& fileName : listNames(directory)) {
    const fs::path file = directory / fileName;
    const fs::path asPath(fileName);
    if (asPath.extension() != ".json") continue;
    const std::string stem = lower(asPath.stem().string());
    if (!isUuid(stem)) continue;
    if (::lstat(file.c_str(), &info) != 0) throwErrno(("examine " + file.string()).c_str());
    if (!S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > maximumFileBytes) {
      continue;
    }
    // Read through one descriptor that follows no link and cannot block, so an item swapped
    // in since the examination is passed over like one found there.
    const CappedRead read = readRegularFile(file, maximumFileBytes);
    if (read.status == CappedRead::Status::absent) throwErrno(ENOENT, "read a project file");
    if (read.status != CappedRead::Status::read) continue;
    const auto content = parseJson(read.bytes);
    if (!content) throw std::runtime_error("A project file is not valid JSON.");
    if (!content->is_object() || content->empty()) broken();
    const std::string* id = jsonMember<std::string>(*content, "id");
    if (!id || lower(*id) != stem) broken();

    if (jsonMember(*content, "sidecar")) continue;
    if (jsonMember<bool>(*content, "archived").value_or(false) ||
        jsonMember<bool>(*content, "isArchived").value_or(false))
      continue;
    const std::string* name = jsonMember<std::string>(*content, "name");
    if (!name) continue;
    const auto& nameText = *name;
    if (isBlank(nameText) || graphemeCount(nameText) > maximumNameCharacters) continue;

    AssistantLocalProject project{stem, nameText, {}, 0};
    const json* resources = nullptr;
    if (const auto* holder = jsonMember<json::object_t>(*content, "projectResources")) {
      if (const auto* list = jsonMember<json::array_t>(*holder, "resources");
          list &&
          std::all_of(list->begin(), list->end(), [](const json& r) { return r.is_object(); })) {
        resources = list;
      }
    }
    if (resources) {
      project.resourceCount = resources->size();
      for (const auto& resource : *resources) {
        if (auto folder = AssistantLocalProject::localFolder(resource)) {
          project.folders.insert(std::move(*folder));
        }
      }
    }
    if (restrictTo) {
      // The root's path and "/": a root of "/" gives "//", which no normalised folder begins
      // with.
      const std::string prefix = *restrictTo + "/";
      const bool inside =
          !project.folders.empty() &&
          std::all_of(project.folders.begin(), project.folders.end(), [&](const std::string& f) {
            return f.size() > prefix.size() && f.starts_with(prefix);
          });
      if (!inside) continue;
    }
    projects_.push_back(std::move(project));
    if (projects_.size() > maximumProjects) broken();
  }
  std::stable_sort(projects_.begin(), projects_.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  for (const auto& project : projects_) {
    for (const auto& folder : project.folders) owners_[folder].insert(project.id);
  }
}

json AssistantProjectCatalogue::metadata() const {
  json entries = json::array();
  for (const auto& project : projects_) {
    json entry = {{"id", project.id}, {"name", project.name}};
    if (project.resourceCount == 1 && project.folders.size() == 1) {
      const auto& folder = *project.folders.begin();
      const auto owners = owners_.find(folder);
      if (owners != owners_.end() && owners->second.size() == 1 && isDirectory(folder)) {
        entry["folderKey"] = AssistantLocalProject::folderKey(folder);
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace velmira

#include "codex/project_roots.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "common/paths.h"

namespace velmira {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChatGPTProjects = ".chatgpt-projects";
constexpr std::string_view kInstructionFile = "AGENTS.md";
constexpr std::string_view kChatGPTProjectPrefix = "g-p-";

std::string parentName(const std::string& folder) {
  return fs::path(folder).parent_path().filename().string();
}

bool isDirectory(const std::string& folder) {
  struct stat info {};
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string withoutHostPrefix(const std::string& id) {
  const std::string_view prefix = ProjectRoots::hostPrefix;
  return id.starts_with(prefix) ? id.substr(prefix.size()) : id;
}

void ProjectRoots::replaceCatalogueRoots(Roots roots) {
  std::map<Folder, std::set<std::string>> allOwners;
  std::map<Folder, std::set<std::string>> singleOwners;
  for (const auto& [project, folders] : roots) {
    for (const auto& folder : folders) {
      allOwners[folder].insert(project);
      if (folders.size() == 1) singleOwners[folder].insert(project);
    }
  }

  instructionOwners_.clear();
  for (const auto& [folder, owners] : allOwners) {
    const auto single = singleOwners.find(folder);
    const auto& candidates = single != singleOwners.end() ? single->second : owners;
    if (candidates.size() == 1) instructionOwners_[folder] = *candidates.begin();
  }

  std::map<std::string, Folder> directories;
  for (const auto& [project, folders] : roots) {
    std::vector<Folder> owned;
    for (const auto& folder : folders) {
      if (owner(folder) == project) owned.push_back(folder);
    }
    const auto previous = instructionDirectories_.find(project);
    if (previous != instructionDirectories_.end() &&
        std::find(owned.begin(), owned.end(), previous->second) != owned.end()) {
      directories[project] = previous->second;
    } else if (owned.size() == 1) {
      directories[project] = owned.front();
    }
  }
  instructionDirectories_ = std::move(directories);

  std::erase_if(conversationRoots_,
                [&](const auto& entry) { return owner(entry.second) != entry.first; });
  catalogueRoots_ = std::move(roots);
}

std::optional<ProjectRoots::Folder> ProjectRoots::instructionDirectory(
    const std::string& projectID, const std::optional<std::string>& previousLocation) {
  const std::string id = withoutHostPrefix(projectID);
  if (auto found = instructionDirectories_.find(id); found != instructionDirectories_.end()) {
    return found->second;
  }
  std::optional<Folder> candidate;
  if (auto conversation = conversationRoots_.find(id); conversation != conversationRoots_.end()) {
    candidate = conversation->second;
  }
  if (previousLocation && previousLocation->starts_with('/') &&
      fs::path(*previousLocation).filename() == kInstructionFile) {
    const auto folder = directoryURL(fs::path(*previousLocation).parent_path().string());
    if (folder && owner(*folder) == id) candidate = folder;
  }
  if (candidate) instructionDirectories_[id] = *candidate;
  return candidate;
}

std::string ProjectRoots::unresolvedInstructionReason(const std::string& projectID) const {
  const std::string id = withoutHostPrefix(projectID);
  const auto roots = catalogueRoots_.find(id);
  if (roots == catalogueRoots_.end() || roots->second.empty()) return "workspace-unavailable";
  for (const auto& folder : roots->second) {
    if (owner(folder) == id) return "workspace-ambiguous";
  }
  return "workspace-shared";
}

std::optional<std::string> ProjectRoots::matchedProjectID(
    const std::string& projectID, const std::optional<std::string>& directory) {
  const std::string id = withoutHostPrefix(projectID);
  const bool listed = catalogueRoots_.contains(id);
  if (directory) {
    const auto folder = directoryURL(*directory);
    if (!folder) return std::nullopt;
    const auto folderOwner = owner(*folder);
    if (!folderOwner) return std::nullopt;
    if (listed && *folderOwner != id) return std::nullopt;
    return match(*folderOwner, *folder);
  }
  if (listed) return std::string(hostPrefix) + id;
  if (!id.starts_with(kChatGPTProjectPrefix)) return std::nullopt;
  std::optional<std::pair<std::string, Folder>> found;
  int count = 0;
  for (const auto& [project, folders] : catalogueRoots_) {
    for (const auto& folder : folders) {
      if (owner(folder) == project && parentName(folder) == kChatGPTProjects &&
          fs::path(folder).filename() == id) {
        found.emplace(project, folder);
        ++count;
      }
    }
  }
  if (count != 1) return std::nullopt;
  return match(found->first, found->second);
}

std::map<std::string, ProjectRoots::Folder> ProjectRoots::uniqueLocalFolders() const {
  std::map<Folder, int> listings;
  for (const auto& [project, folders] : catalogueRoots_) {
    for (const auto& folder : folders) ++listings[folder];
  }
  std::map<std::string, Folder> unique;
  for (const auto& [project, folder] : instructionDirectories_) {
    const auto roots = catalogueRoots_.find(project);
    if (roots == catalogueRoots_.end() || roots->second.size() != 1) continue;
    if (listings[folder] != 1) continue;
    if (parentName(folder) == kChatGPTProjects || !isDirectory(folder)) continue;
    unique[project] = folder;
  }
  return unique;
}

std::set<std::string> ProjectRoots::projectOwners(const Folder& folder) const {
  std::set<std::string> owners;
  for (const auto& [project, folders] : catalogueRoots_) {
    if (folders.contains(folder)) owners.insert(project);
  }
  return owners;
}

std::optional<std::string> ProjectRoots::owner(const Folder& folder) const {
  const auto found = instructionOwners_.find(folder);
  if (found == instructionOwners_.end()) return std::nullopt;
  return found->second;
}

std::string ProjectRoots::match(const std::string& projectOwner, const Folder& folder) {
  if (!instructionDirectories_.contains(projectOwner) &&
      !conversationRoots_.contains(projectOwner)) {
    conversationRoots_[projectOwner] = folder;
  }
  return std::string(hostPrefix) + projectOwner;
}

}  // namespace velmira

// The project-root bookkeeping of the Codex project client: which project owns each listed
// root folder, where each project's AGENTS.md lives, which folders may be shown with a folder
// key, and which project an agent's tool call belongs to. Pure computation over four maps plus
// a few file-system lookups; main thread only.
//
// Project ids are kept without the "host-" prefix; every operation that takes an id from
// outside accepts it with or without. Folders are as common/paths.h's directoryURL() makes them.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "common/agent_protocol.h"

namespace velmira {

class ProjectRoots {
 public:
  using Folder = std::string;
  using Roots = std::map<std::string, std::set<Folder>>;

  static constexpr std::string_view hostPrefix = kHostProjectPrefix;

  // Replaces the listed roots (project id → its root folders) and recomputes the owners, the
  // instruction folders (keeping a previous choice that is still owned) and the conversation
  // folders that are still owned by their project.
  void replaceCatalogueRoots(Roots roots);
  void clearInstructionDirectories() { replaceCatalogueRoots({}); }

  // The project's instruction folder: the one chosen before, else the folder of
  // `previousLocation` (an absolute path ending in "AGENTS.md") when this project owns it, else
  // its conversation folder. A new choice is remembered.
  std::optional<Folder> instructionDirectory(const std::string& projectID,
                                             const std::optional<std::string>& previousLocation);
  // Why instructionDirectory() found nothing: "workspace-unavailable", "workspace-ambiguous"
  // or "workspace-shared".
  std::string unresolvedInstructionReason(const std::string& projectID) const;
  // "host-" + the project that a tool call of `projectID` (in `directory`, if given) belongs
  // to, or none. May remember the folder as the owner's conversation folder.
  std::optional<std::string> matchedProjectID(const std::string& projectID,
                                              const std::optional<std::string>& directory);
  // Project id → its one local folder, for projects with exactly one root that no other
  // project lists, which exists as a directory and is no ChatGPT project folder.
  std::map<std::string, Folder> uniqueLocalFolders() const;
  // The listed projects whose roots contain `folder` (exact text).
  std::set<std::string> projectOwners(const Folder& folder) const;

  const std::map<std::string, Folder>& instructionDirectories() const {
    return instructionDirectories_;
  }
  const Roots& catalogueRoots() const { return catalogueRoots_; }
  const std::map<Folder, std::string>& instructionOwners() const { return instructionOwners_; }
  const std::map<std::string, Folder>& conversationRoots() const { return conversationRoots_; }

 private:
  std::optional<std::string> owner(const Folder& folder) const;
  std::string match(const std::string& owner, const Folder& folder);

  std::map<std::string, Folder> instructionDirectories_;
  Roots catalogueRoots_;
  std::map<Folder, std::string> instructionOwners_;
  std::map<std::string, Folder> conversationRoots_;
};

// The id without a leading "host-".
std::string withoutHostPrefix(const std::string& id);

}  // namespace velmira

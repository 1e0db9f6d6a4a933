// The application's state for Google Antigravity: the enable flag per library, the catalogue
// of Antigravity's projects, the local folders of the user's Codex projects, and the decision
// which workspace folder belongs to which project of the page. For each folder decided on it
// installs a workspace rules file and keeps the application's entry in Antigravity's MCP
// configuration; `active` publishes the folders whose rules file is in place.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/antigravity_configuration.h"
#include "agent/assistant_project_catalogue.h"
#include "common/desktop_components.h"
#include "common/task.h"
#include "platform/bundle_info.h"
#include "platform/user_defaults.h"

namespace velmira {

class AntigravityProjects final : public AntigravityWork {
 public:
  // `catalogue`: this object's own app-server client. `home`: the user's home folder (the
  // default configuration folder lies below it).
  AntigravityProjects(UserDefaults& defaults, const BundleInfo& bundle,
                      std::unique_ptr<CodexAppServer> catalogue, std::filesystem::path home);

  bool enabled(const std::string& library) const override;
  // Stores the flag; false also suspends.
  void setEnabled(bool enabled, const std::string& library) override;
  // Forgets what is held for the current library and cancels a pending Codex listing.
  void suspend() override;
  // The Codex folders are learned again at the next discovery.
  void invalidateCatalogue() override;

  // {"projects": the catalogue's entries, "codexFolderKeys": Codex id → folder key}. Throws
  // DesktopError "NotAllowedError" when the library has Antigravity off, "AbortError" when a
  // suspend() came while the Codex listing ran, and the catalogue's errors.
  Task<nlohmann::json> discover(std::string library, std::vector<std::string> codexIDs) override;
  // Matches the page's projects to folders, installs and removes rules files and the MCP
  // entry: {"projects": "host-" ids with a folder, "unmatched": n, "issues": n}. Throws what
  // registerServer() throws, before anything else has changed. `bridge`: the Antigravity agent,
  // whose installed program, tool lists and socket the MCP entry names.
  nlohmann::json reconcile(const std::string& library, const nlohmann::json& projects,
                           const AgentEndpoint& bridge) override;

  // Why the first rules file of the last reconcile() that counted an issue could not be
  // installed or removed (the step, the folder and the error's own text); none when no issue
  // was counted. The page's answer carries only the count.
  const std::optional<std::string>& firstIssue() const { return firstIssue_; }

  // Workspace folder path → "host-" + the page project, for folders whose rules file is in place.
  const std::map<std::string, std::string>& active() const { return active_; }
  std::optional<std::string> activeProject(const std::string& folder) const override;

  AntigravityConfiguration& configuration() { return configuration_; }

 private:
  using Workspaces = std::map<std::string, std::set<std::string>>;

  // Page project id → the folders it should have a rules file in, and folder → the ids that
  // claim it.
  struct Plan {
    std::map<std::string, std::set<std::string>> desired;
    std::map<std::string, std::set<std::string>> pathOwners;
    bool soleOwner(const std::string& path) const;
  };

  void bind(const std::string& library);
  // The folders page project `id` should have, from the catalogue or, before any Codex
  // listing, from what was stored for it.
  std::set<std::string> foldersFor(const nlohmann::json& project, const Workspaces& stored,
                                   const std::string& id) const;
  // Removes the rules files the plan no longer wants, installs the ones it does, keeps
  // `stored` and the user defaults in step, and answers the number of failures.
  int applyRules(const std::string& library, const Plan& plan, Workspaces& stored);
  Workspaces storedWorkspaces(const std::string& library) const;
  void storeWorkspaces(const std::string& library, const Workspaces& workspaces);

  UserDefaults& defaults_;
  const BundleInfo& bundle_;
  std::unique_ptr<CodexAppServer> catalogue_;
  AntigravityConfiguration configuration_;
  std::optional<std::string> library_;
  std::uint64_t generation_ = 0;
  std::optional<AssistantProjectCatalogue> google_;
  std::optional<std::map<std::string, std::string>> roots_;
  std::map<std::string, std::string> active_;
  std::optional<std::string> firstIssue_;
};

}  // namespace velmira

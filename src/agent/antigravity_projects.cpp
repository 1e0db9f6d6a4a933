/*
 * Keeps Antigravity project rules in step with the page's projects, per library, using user
 * defaults for each library's enabled flag and the folders it has been given rules files in.
 * discover() lists the Antigravity projects (kept in google_) and, when Codex ids are asked for,
 * the Codex folders (kept in roots_). reconcile() then reads both, through foldersFor(), to decide
 * which folders each project should own. applyRules() removes and installs rules files to match,
 * rebuilding active_. bind() and suspend() drop all of that state when the library changes or the
 * feature is turned off, and generation_ tells a suspended discover() to abandon its result.
 */
#include "agent/antigravity_projects.h"

#include <algorithm>

#include "common/agent_protocol.h"
#include "common/desktop_error.h"
#include "common/json.h"
#include "common/paths.h"

namespace velmira {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The first two name bundle values; the two prefixes are joined to a library name to form the
// user-defaults keys of that library.
constexpr std::string_view kVerificationRootKey = "VelmiraAntigravityVerificationRoot";
constexpr std::string_view kHostDirectoryKey = "VelmiraAgentHostDirectory";
constexpr std::string_view kEnabledPrefix = "AntigravityEnabled.";
constexpr std::string_view kWorkspacesPrefix = "AntigravityWorkspaces.";

}  // namespace

AntigravityProjects::AntigravityProjects(UserDefaults& defaults, const BundleInfo& bundle,
                                         std::unique_ptr<CodexAppServer> catalogue, fs::path home)
    : defaults_(defaults),
      bundle_(bundle),
      catalogue_(std::move(catalogue)),
      configuration_(defaults, bundle, std::move(home)) {}

// Only a stored boolean true counts as enabled; a missing key or a value of any other JSON type
// reads as off.
bool AntigravityProjects::enabled(const std::string& library) const {
  const auto value = defaults_.get(std::string(kEnabledPrefix) + library);
  return value && value->is_boolean() && value->get<bool>();
}

void AntigravityProjects::setEnabled(bool on, const std::string& library) {
  defaults_.set(std::string(kEnabledPrefix) + library, on);
  if (!on) suspend();
}

// Bumping generation_ makes a discover() that is awaiting the Codex listing throw AbortError when
// it resumes, instead of storing roots for a state that no longer exists.
void AntigravityProjects::suspend() {
  ++generation_;
  catalogue_->stop();
  active_.clear();
  roots_.reset();
  google_.reset();
  library_.reset();
}

// Keeps google_ and library_, so only the Codex side is forgotten; the next discover() with Codex
// ids lists again.
void AntigravityProjects::invalidateCatalogue() {
  roots_.reset();
  active_.clear();
}

std::optional<std::string> AntigravityProjects::activeProject(const std::string& folder) const {
  const auto found = active_.find(folder);
  if (found == active_.end()) return std::nullopt;
  return found->second;
}

// Switching to another library drops every cached listing and active project, since they all
// belong to the previous library.
void AntigravityProjects::bind(const std::string& library) {
  if (library_ != library) {
    suspend();
    library_ = library;
  }
}

// Accepts either a single path string or an array per id, skipping non-string elements; for
// example {"a":"/x","b":["/y",3]} gives a:{/x}, b:{/y}. An array holding no strings still leaves
// an empty set for its id.
AntigravityProjects::Workspaces AntigravityProjects::storedWorkspaces(
    const std::string& library) const {
  Workspaces workspaces;
  const auto value = defaults_.get(std::string(kWorkspacesPrefix) + library);
  if (!value || !value->is_object()) return workspaces;
  for (const auto& [id, paths] : value->items()) {
    if (paths.is_string()) {
      workspaces[id].insert(paths.get<std::string>());
    } else if (paths.is_array()) {
      auto& set = workspaces[id];
      for (const auto& path : paths) {
        if (path.is_string()) set.insert(path.get<std::string>());
      }
    }
  }
  return workspaces;
}

void AntigravityProjects::storeWorkspaces(const std::string& library,
                                          const Workspaces& workspaces) {
  json value = json::object();
  for (const auto& [id, paths] : workspaces) value[id] = json(paths);  // sets are sorted
  defaults_.set(std::string(kWorkspacesPrefix) + library, value);
}

// Codex folders are listed only when ids are asked for and none are cached. A failed listing
// leaves roots_ unset, so the next call tries again and foldersFor() falls back to the stored
// folders meanwhile.
Task<json> AntigravityProjects::discover(std::string library, std::vector<std::string> codexIDs) {
  if (!enabled(library)) throw DesktopError(ErrorName::NotAllowedError);
  bind(library);
  std::optional<std::string> restrictTo;
  if (auto root = bundle_.string(std::string(kVerificationRootKey))) {
    restrictTo = directoryURL(*root);
  }
  AssistantProjectCatalogue google(configuration_.configDirectory() / "projects", restrictTo);
  // Captured before the await so that a suspend() during the listing can be detected afterwards.
  const std::uint64_t generation = generation_;
  if (!codexIDs.empty() && !roots_) {
    bool listed = true;
    try {
      (void)co_await catalogue_->list(std::nullopt, bundle_.string(std::string(kHostDirectoryKey)));
    } catch (...) {
      listed = false;
    }
    if (generation_ != generation) throw DesktopError(ErrorName::AbortError);
    if (listed) roots_ = catalogue_->uniqueLocalFolders();
  }
  json folderKeys = json::object();
  if (roots_) {
    for (const auto& id : codexIDs) {
      const auto folder = roots_->find(id);
      if (folder != roots_->end())
        folderKeys[id] = AssistantLocalProject::folderKey(folder->second);
    }
  }
  json answer = {{"projects", google.metadata()}, {"codexFolderKeys", folderKeys}};
  // Assigned only once everything has succeeded, so a discovery that throws keeps the previous
  // Antigravity catalogue.
  google_ = std::move(google);
  co_return answer;
}

// True only for a path that exactly one project id claims; a path no project claims is not
// sole-owned either.
bool AntigravityProjects::Plan::soleOwner(const std::string& path) const {
  const auto owners = pathOwners.find(path);
  return owners != pathOwners.end() && owners->second.size() == 1;
}

// The server is registered on every call, with the enabled flag. When the feature is off, the plan
// stays empty, so applyRules() removes every stored rules file. The answer gives the installed
// project names, the number of projects naming an Antigravity project that did not get installed,
// and the number of failed file steps.
json AntigravityProjects::reconcile(const std::string& library, const json& projects,
                                    const AgentEndpoint& bridge) {
  bind(library);
  Workspaces stored = storedWorkspaces(library);
  const bool on = enabled(library);
  configuration_.registerServer(
      {bridge.toolExecutable(), bridge.bin(), bridge.socketPath(), bridge.formerSocketPaths()}, on);

  Plan plan;
  if (on && projects.is_array()) {
    for (const auto& project : projects) {
      if (!project.is_object()) continue;
      const auto* id = jsonMember<std::string>(project, "id");
      if (!id) continue;
      std::set<std::string> taken = foldersFor(project, stored, *id);
      // Owners accumulate across a repeated id, so paths from its earlier set still count as
      // claimed by it.
      for (const auto& path : taken) plan.pathOwners[path].insert(*id);
      plan.desired[*id] = std::move(taken);  // a repeated id replaces the earlier set
    }
  }
  const int issues = applyRules(library, plan, stored);

  std::set<std::string> installed;
  // active_ was rebuilt by applyRules() just above, so this holds only what this call managed to
  // install.
  for (const auto& [path, project] : active_) installed.insert(project);
  int unmatched = 0;
  if (on && projects.is_array()) {
    for (const auto& project : projects) {
      if (!project.is_object() || !jsonMember<std::string>(project, "antigravity")) continue;
      const auto* id = jsonMember<std::string>(project, "id");
      if (id && !installed.contains(std::string(kHostProjectPrefix) + *id)) ++unmatched;
    }
  }
  return {{"projects", json(installed)}, {"unmatched", unmatched}, {"issues", issues}};
}

// A matching Antigravity project decides alone, even when that leaves no folders. An Antigravity
// id that is not found, or no discovery yet, falls through to the Codex folders. Any folder that
// some Antigravity project already lists is skipped there.
std::set<std::string> AntigravityProjects::foldersFor(const json& project, const Workspaces& stored,
                                                      const std::string& id) const {
  const auto* codex = jsonMember<std::string>(project, "codex");
  const auto* antigravity = jsonMember<std::string>(project, "antigravity");
  std::set<std::string> taken;
  const AssistantLocalProject* match = nullptr;
  if (antigravity && google_) {
    const auto& list = google_->projects();
    const auto found =
        std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.id == *antigravity; });
    if (found != list.end()) match = &*found;
  }
  if (match) {
    // Only folders that one Antigravity project lists and no other Codex project owns.
    for (const auto& folder : match->folders) {
      const auto owners = google_->owners().find(folder);
      if (owners == google_->owners().end() || owners->second.size() != 1) continue;
      const auto codexOwners = catalogue_->projectOwners(folder);
      if (codexOwners.empty() ||
          (codexOwners.size() == 1 && codex && *codexOwners.begin() == *codex)) {
        taken.insert(folder);
      }
    }
    return taken;
  }
  if (!codex) return taken;
  // Before any Codex listing, the folders stored for the project earlier stand in for it.
  std::vector<std::string> candidates;
  if (roots_) {
    if (const auto root = roots_->find(*codex); root != roots_->end()) {
      candidates.push_back(root->second);
    }
  } else if (const auto paths = stored.find(id); paths != stored.end()) {
    candidates.assign(paths->second.begin(), paths->second.end());
  }
  for (const auto& candidate : candidates) {
    const auto folder = directoryURL(candidate);
    if (!folder) continue;
    if (google_ && google_->owners().contains(*folder)) continue;
    taken.insert(*folder);
  }
  return taken;
}

// The first pass removes rules files from stored folders that are no longer wanted or are no
// longer owned by one project alone. A removal that fails keeps its folder stored, so it is tried
// again next time. The second pass installs the files. Every failure is counted, but only the
// first one's message is kept.
int AntigravityProjects::applyRules(const std::string& library, const Plan& plan,
                                    Workspaces& stored) {
  active_.clear();
  firstIssue_.reset();
  int issues = 0;
  // Must only be called from inside a catch handler: the bare throw rethrows the exception being
  // handled in order to read its message.
  const auto failed = [&](const std::string& step, const std::string& path) {
    ++issues;
    if (firstIssue_) return;
    try {
      throw;
    } catch (const std::exception& error) {
      firstIssue_ = step + " " + path + ": " + error.what();
    } catch (...) {
      firstIssue_ = step + " " + path;
    }
  };

  for (auto entry = stored.begin(); entry != stored.end();) {
    const auto& [id, paths] = *entry;
    const auto wanted = plan.desired.find(id);
    std::set<std::string> remaining;
    for (const auto& path : paths) {
      if (wanted != plan.desired.end() && wanted->second.contains(path) && plan.soleOwner(path)) {
        remaining.insert(path);
        continue;
      }
      try {
        configuration_.configure(path, id, false);
      } catch (...) {
        failed("removing the rules file of", path);
        remaining.insert(path);
      }
    }
    if (remaining.empty()) {
      entry = stored.erase(entry);
    } else {
      entry->second = std::move(remaining);
      ++entry;
    }
  }

  for (const auto& [id, paths] : plan.desired) {
    for (const auto& path : paths) {
      if (!plan.soleOwner(path)) continue;  // a folder two page projects claim is left alone
      stored[id].insert(path);
      storeWorkspaces(library, stored);  // recorded before the file exists, so it can be undone
      try {
        configuration_.configure(path, id, true);
        active_[path] = std::string(kHostProjectPrefix) + id;
      } catch (...) {
        failed("installing the rules file in", path);
      }
    }
  }
  storeWorkspaces(library, stored);
  return issues;
}

}  // namespace velmira

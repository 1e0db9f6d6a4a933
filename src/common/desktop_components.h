// The components the shell reaches through the dispatcher, seen through what the shell needs of
// each; each component implements its interface itself. Every method runs on the main thread;
// failures are DesktopError unless said otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/task.h"

namespace velmira {

// The companion link.
class CompanionLink {
 public:
  virtual ~CompanionLink() = default;
  // Sends one request to the companion (starting it for "status", "connect", "disconnect");
  // answers its status object.
  virtual Task<nlohmann::json> call(std::string action, nlohmann::json payload) = 0;
  // Returns once no companion runs.
  virtual Task<void> stop() = 0;
  virtual Task<bool> hasRunningTask() = 0;
};

// One agent endpoint (the control agent or the Antigravity agent).
class AgentEndpoint {
 public:
  // Runs a tool call in the page: (tool name, arguments, connection id, binding id) → the
  // page's reply object; throws on any failure.
  using Execute = std::function<Task<nlohmann::json>(
      std::string name, nlohmann::json arguments, std::string connectionId, std::string bindingId)>;
  // Control agent: (project id, optional directory) → the page's project id, or none.
  using MatchProject = std::function<std::optional<std::string>(
      const std::string& projectId, const std::optional<std::string>& directory)>;
  // Antigravity agent: workspace folder → "host-" + the library project bound to it, or none.
  using WorkspaceProject = std::function<std::optional<std::string>(const std::string& folder)>;
  // Antigravity agent: told when an announcement sets hostLoaded or its expiry clears it.
  using HostLoadChanged = std::function<void(bool loaded)>;

  virtual ~AgentEndpoint() = default;
  // Pairs the library; answers the new connection id.
  virtual Task<std::string> connect(std::string library, std::string binding) = 0;
  virtual void disconnect() = 0;
  virtual void stop() = 0;
  // An Antigravity client announced itself within the last 35 s.
  virtual bool hostLoaded() const = 0;
  // What an AI host's configuration names: the installed server program, the folder of the
  // installed tool lists, and the socket.
  virtual const std::filesystem::path& toolExecutable() const = 0;
  virtual const std::filesystem::path& bin() const = 0;
  virtual const std::string& socketPath() const = 0;
  // Socket paths of earlier versions that a configuration they wrote may still name.
  virtual const std::vector<std::string>& formerSocketPaths() const {
    static const std::vector<std::string> none;
    return none;
  }

  // Set by the application once, after creating the endpoint; they must hold it weakly.
  Execute execute;
  MatchProject matchProject;
  WorkspaceProject workspaceProject;
  HostLoadChanged hostLoadChanged;
};

// The Codex app-server client and its project bookkeeping.
class CodexProjects {
 public:
  virtual ~CodexProjects() = default;
  // The Codex project list (array of objects with text values).
  virtual Task<nlohmann::json> list(std::optional<std::string> chatGPTBackingDirectory,
                                    std::optional<std::string> hostDirectory) = 0;
  // Ends the current app-server operation; callable at any time.
  virtual void stop() = 0;
  // Project id → the folder that holds its AGENTS.md.
  virtual const std::map<std::string, std::string>& instructionDirectories() const = 0;
  virtual void clearInstructionDirectories() = 0;
  virtual std::optional<std::string> instructionDirectory(
      const std::string& projectID, const std::optional<std::string>& previousLocation) = 0;
  // "workspace-unavailable", "workspace-ambiguous" or "workspace-shared".
  virtual std::string unresolvedInstructionReason(const std::string& projectID) const = 0;
  // "host-" + project id, or none.
  virtual std::optional<std::string> matchedProjectID(
      const std::string& projectID, const std::optional<std::string>& directory) = 0;
};

// A Codex app-server client that a component owns for itself: the Antigravity catalogue, or one
// registration of the application's plugin. Every owner has its own, and stopping one never
// touches another. Failures are the DesktopError values of common/project_errors.h.
class CodexAppServer {
 public:
  using Operation = std::uint64_t;

  virtual ~CodexAppServer() = default;
  // The Codex project list (as CodexProjects::list); on success it replaces the roots that
  // uniqueLocalFolders() and projectOwners() answer from.
  virtual Task<nlohmann::json> list(std::optional<std::string> chatGPTBackingDirectory,
                                    std::optional<std::string> hostDirectory) = 0;
  // Project id → its one local folder, for projects of the latest listing with exactly one root
  // that no other project lists, which exists as a directory and is no ChatGPT project folder.
  virtual std::map<std::string, std::string> uniqueLocalFolders() const = 0;
  // The projects of the latest listing whose roots contain `folder` (exact text; folders are
  // as directoryURL() of common/paths.h makes them).
  virtual std::set<std::string> projectOwners(const std::string& folder) const = 0;

  // One operation on a fresh app-server: start() launches it (plugins discovered or not, its
  // CODEX_HOME `hostDirectory` when given) and makes the "initialize" handshake; request()
  // sends one request and answers its "result" object; end() stops the app-server unless
  // stop() or another operation came since.
  virtual Task<Operation> start(std::optional<std::string> hostDirectory, bool discoverPlugins) = 0;
  virtual Task<nlohmann::json> request(std::string_view method, nlohmann::json params) = 0;
  virtual void end(Operation operation) = 0;
  // Ends the current operation at once; a waiting request fails "PROJECT_SYNC_CANCELLED".
  // Callable at any time.
  virtual void stop() = 0;
};

// The Antigravity integration.
class AntigravityWork {
 public:
  virtual ~AntigravityWork() = default;
  virtual bool enabled(const std::string& library) const = 0;
  virtual void setEnabled(bool enabled, const std::string& library) = 0;
  virtual void suspend() = 0;
  virtual void invalidateCatalogue() = 0;
  virtual Task<nlohmann::json> discover(std::string library, std::vector<std::string> codexIDs) = 0;
  // `bridge` is the Antigravity agent, whose installed paths the MCP entry names.
  virtual nlohmann::json reconcile(const std::string& library, const nlohmann::json& projects,
                                   const AgentEndpoint& bridge) = 0;
  // The library project ("host-" + id) bound to a workspace folder path, or none.
  virtual std::optional<std::string> activeProject(const std::string& folder) const = 0;
};

// Skill-package downloads.
class SkillDownloads {
 public:
  virtual ~SkillDownloads() = default;
  virtual Task<nlohmann::json> download(nlohmann::json request) = 0;
  virtual void cancel() = 0;
  virtual bool isDownloading() const = 0;
};

// The update controller.
class AppUpdates {
 public:
  virtual ~AppUpdates() = default;
  // {"state": phase word, "version": text, "manual": Boolean}.
  virtual nlohmann::json status() const = 0;
  virtual void start() = 0;
  virtual void check() = 0;
  virtual void install() = 0;
  virtual void quitCancelled() = 0;
  // Called after every phase change.
  virtual void setChanged(std::function<void()> changed) = 0;
  // Asked before an update restarts the application.
  virtual void setCanRestart(std::function<Task<bool>()> canRestart) = 0;
};

}  // namespace velmira

// The Codex CLI's app-server as a short-lived helper: one `codex app-server --stdio` child per
// operation, spoken to in JSON-RPC lines without a "jsonrpc" member, one request at a time. Its
// own operation is the project listing, whose roots it keeps; others (the registration of the
// application's own plugin) are built on start() and request().
//
// All members run on the main thread. Every failure is a DesktopError:
//   "InvalidStateError" / "PROJECT_SYNC_BUSY"      an operation of this object is under way
//   "NotFoundError" / "CODEX_NOT_INSTALLED"        no Codex CLI was found
//   "OperationError" / "PROJECT_SYNC_FAILED"       launch failed, no reply within 15 s, output
//       over 4 MiB unconsumed, a line that is no JSON object, end of output, the child exited
//   "NotSupportedError" / "CODEX_PROJECTS_UNSUPPORTED"  a reply with error code -32601
//   "NotSupportedError" / "PROJECT_SYNC_FAILED"    any other error reply, or no "result" object
//   "AbortError" / "PROJECT_SYNC_CANCELLED"        stop() while a request waited
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "codex/project_roots.h"
#include "common/desktop_components.h"
#include "common/json_line_child.h"
#include "common/main_queue.h"
#include "common/task.h"
#include "common/weak_anchor.h"

namespace velmira {

struct DesktopProjectsOptions {
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(15);
  std::chrono::nanoseconds terminateDelay = std::chrono::seconds(2);
  // The child's working folder; the user's home folder when none.
  std::optional<std::filesystem::path> workingDirectory;
};

// The shell's project client (CodexProjects) and the client another component owns for
// itself (CodexAppServer); every owner is given an instance of its own.
class DesktopProjects final : public CodexProjects, public CodexAppServer {
 public:
  using ResolveCodex = std::function<std::optional<std::filesystem::path>()>;

  static constexpr std::size_t maximumBufferedBytes = 4'194'304;

  // The Codex CLI locator with the user's home folder and its defaults.
  static ResolveCodex defaultResolveCodex();

  // Nothing is launched until an operation starts.
  DesktopProjects(MainQueue& queue, ResolveCodex resolveCodex = defaultResolveCodex(),
                  DesktopProjectsOptions options = {});
  ~DesktopProjects();
  DesktopProjects(const DesktopProjects&) = delete;
  DesktopProjects& operator=(const DesktopProjects&) = delete;

  // The user's Codex projects, page after page: rows {"id", "name"[, "folderKey"]} in listing
  // order; replaces the project roots on success. `chatGPTBackingDirectory` is the folder of
  // ChatGPT projects' folders; `hostDirectory`, if given, is the child's CODEX_HOME. Throws
  // the errors above and "DataError" / "PROJECT_SYNC_FAILED" for a result that breaks a rule.
  Task<nlohmann::json> list(std::optional<std::string> chatGPTBackingDirectory,
                            std::optional<std::string> hostDirectory) override;

  // The project roots of the latest listing.
  ProjectRoots& roots() { return roots_; }
  const ProjectRoots& roots() const { return roots_; }
  std::map<std::string, std::string> uniqueLocalFolders() const override {
    return roots_.uniqueLocalFolders();
  }
  std::set<std::string> projectOwners(const std::string& folder) const override {
    return roots_.projectOwners(folder);
  }

  // One operation on a fresh child: start() launches it (plugins discovered or not, the child's
  // CODEX_HOME `hostDirectory` when given) and makes the "initialize" handshake; request()
  // sends one request and answers its "result" object; end() stops the child unless stop() or
  // another operation came since. Throw the errors above.
  Task<Operation> start(std::optional<std::string> hostDirectory, bool discoverPlugins) override;
  Task<nlohmann::json> request(std::string_view method, nlohmann::json params) override;
  void end(Operation operation) override;

  // Ends the current operation at once: stdin closed, the waiting request failed with
  // "PROJECT_SYNC_CANCELLED", the child sent SIGTERM 2 s later if it still runs. Callable at
  // any time.
  void stop() override;

  // The project-root bookkeeping as the shell reaches it.
  const std::map<std::string, ProjectRoots::Folder>& instructionDirectories() const override {
    return roots_.instructionDirectories();
  }
  void clearInstructionDirectories() override { roots_.clearInstructionDirectories(); }
  std::optional<ProjectRoots::Folder> instructionDirectory(
      const std::string& projectID, const std::optional<std::string>& previousLocation) override {
    return roots_.instructionDirectory(projectID, previousLocation);
  }
  std::string unresolvedInstructionReason(const std::string& projectID) const override {
    return roots_.unresolvedInstructionReason(projectID);
  }
  std::optional<std::string> matchedProjectID(
      const std::string& projectID, const std::optional<std::string>& directory) override {
    return roots_.matchedProjectID(projectID, directory);
  }

  // True while a child of this object runs an operation.
  bool running() const;
  // The latest request id; ids count up across operations and never reset.
  std::int64_t requestID() const { return requestID_; }

 private:
  friend struct DesktopProjectsFuzzAccess;  // feeds app-server output straight to the link

  // The listing's pages on the started child, and the rows made of them.
  Task<nlohmann::json> listPages(std::optional<std::string> chatGPTBackingDirectory);
  void send(const nlohmann::json& message);
  // The link to one app-server, its handlers bound to this object.
  std::shared_ptr<JsonLineChild> makeLink();
  void fail();

  MainQueue& queue_;
  ResolveCodex resolveCodex_;
  DesktopProjectsOptions options_;
  // The app-server of the operation under way.
  std::shared_ptr<JsonLineChild> link_;
  std::int64_t requestID_ = 0;
  Operation operation_ = 0;  // the latest started
  ProjectRoots roots_;
  WeakAnchor<DesktopProjects> anchor_{this};
};

}  // namespace velmira

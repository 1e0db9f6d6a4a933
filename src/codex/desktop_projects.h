// The Codex CLI's app-server as a short-lived helper: one `codex app-server --stdio` child per
// operation, spoken to in JSON-RPC lines without a "jsonrpc" member, one request at a time. The
// operations are the project listing and the registration of the application's own plugin;
// the project-root bookkeeping (ProjectRoots) lives on the same object.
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
#include <string>

#include "codex/project_roots.h"
#include "common/desktop_components.h"
#include "common/main_queue.h"
#include "common/pipe_io.h"
#include "common/task.h"
#include "common/weak_anchor.h"

namespace velmira {

class ChildProcess;

struct DesktopProjectsOptions {
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(15);
  std::chrono::nanoseconds terminateDelay = std::chrono::seconds(2);
  // The child's working folder; the user's home folder when none.
  std::optional<std::filesystem::path> workingDirectory;
};

class DesktopProjects final : public ProjectRoots, public CodexProjects {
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

  // Registers the local marketplace at `marketplace` and installs the plugin from it, with the
  // plugin feature switched off in the child, then proves both from the configuration read
  // back. Throws the errors above; "InvalidStateError" / "AGENT_CONNECTION_FAILED" when the
  // marketplace name is registered at another folder (nothing is written); "NotAllowedError" /
  // "AGENT_CONNECTION_FAILED" when the plugin needs apps authorised; "OperationError" /
  // "AGENT_CONNECTION_FAILED" when the configuration read back does not show it.
  Task<void> configurePlugin(std::string marketplace, std::optional<std::string> hostDirectory);

  // Ends the current operation at once: stdin closed, the waiting request failed with
  // "PROJECT_SYNC_CANCELLED", the child sent SIGTERM 2 s later if it still runs. Callable at
  // any time.
  void stop() override;

  // The project-root bookkeeping as the shell reaches it.
  const std::map<std::string, Folder>& instructionDirectories() const override {
    return ProjectRoots::instructionDirectories();
  }
  void clearInstructionDirectories() override { ProjectRoots::clearInstructionDirectories(); }
  std::optional<Folder> instructionDirectory(
      const std::string& projectID, const std::optional<std::string>& previousLocation) override {
    return ProjectRoots::instructionDirectory(projectID, previousLocation);
  }
  std::string unresolvedInstructionReason(const std::string& projectID) const override {
    return ProjectRoots::unresolvedInstructionReason(projectID);
  }
  std::optional<std::string> matchedProjectID(
      const std::string& projectID, const std::optional<std::string>& directory) override {
    return ProjectRoots::matchedProjectID(projectID, directory);
  }

  // True while a child of this object runs an operation.
  bool running() const;
  // The latest request id; ids count up across operations and never reset.
  std::int64_t requestID() const { return requestID_; }

 private:
  friend struct DesktopProjectsFuzzAccess;  // feeds app-server output straight to ingest()
  // The running app-server of one operation and its pipes.
  struct Child {
    std::shared_ptr<ChildProcess> process;
    std::unique_ptr<PipeWriter> input;
    std::unique_ptr<PipeReader> output;
  };
  struct Pending;

  Task<void> start(std::optional<std::string> hostDirectory, bool discoverPlugins);
  // The listing's pages on the started child, and the rows made of them.
  Task<nlohmann::json> listPages(std::optional<std::string> chatGPTBackingDirectory);
  Task<nlohmann::json> request(std::string_view method, nlohmann::json params);
  void send(const nlohmann::json& message);
  void ingest(std::string_view bytes);
  void reply(nlohmann::json& message);
  void fail();

  MainQueue& queue_;
  ResolveCodex resolveCodex_;
  DesktopProjectsOptions options_;
  std::shared_ptr<Child> child_;
  LineBuffer buffer_{maximumBufferedBytes, LineCap::beforeSplitting};
  std::shared_ptr<Pending> pending_;
  std::int64_t requestID_ = 0;
  WeakAnchor<DesktopProjects> anchor_{this};
};

}  // namespace velmira

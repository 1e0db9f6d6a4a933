// One local agent endpoint of the application: the control agent (the Codex CLI, through the
// application's own plugin) or the Antigravity agent (Google Antigravity). It pairs the library
// the page names with a connection id, installs what its host needs once per run, owns one
// socket listener, and authorises and routes every tool call that arrives into the page.
//
// All members run on the main thread. The callbacks (AgentEndpoint) are plain members the
// application sets once after creating the agent; they must hold the application weakly.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/desktop_agent_listener.h"
#include "common/app_identity.h"
#include "common/desktop_components.h"
#include "common/main_queue.h"
#include "common/paths.h"
#include "common/task.h"
#include "common/weak_anchor.h"
#include "platform/bundle_info.h"

namespace velmira {

// Where an endpoint's files go; fixed when the endpoint is made.
struct DesktopAgentPaths {
  std::filesystem::path resources;       // the bundle's resource folder: source of installed files
  std::filesystem::path root;            // the agent folder
  std::filesystem::path bin;             // root/bin
  std::filesystem::path toolExecutable;  // bin/velmira-project-mcp or bin/velmira-antigravity-mcp
  std::optional<std::filesystem::path> hostDirectory;  // the Codex home to configure, if set
  std::string socketPath;
  // Where earlier versions put the socket: an AI host configuration that names one of these
  // is this application's own, rewritten to socketPath.
  std::vector<std::string> formerSocketPaths;
  bool antigravity = false;
};

// The one-time installation an endpoint runs before its first listener of a run: the bridge
// files for both agents, and for the control agent the Codex plugin too. Built by its own
// component; DesktopAgent only starts it, waits for it and stops it.
class DesktopAgentInstaller {
 public:
  virtual ~DesktopAgentInstaller() = default;
  // Main thread. Any failure fails the connect that waited ("OperationError" /
  // "AGENT_CONNECTION_FAILED") and the next connect runs it again.
  virtual Task<void> prepare(DesktopAgentPaths paths) = 0;
  // Main thread. Ends a plugin registration at work, if any (its prepare() then fails).
  virtual void stop() = 0;
};

// Test seams; the application uses the defaults.
struct DesktopAgentOptions {
  // Replaces the socket folder in the user's temporary folder (and its checks).
  std::optional<std::filesystem::path> socketFolder;
  // Where the user's temporary folder is sought.
  TemporaryFolderPlaces temporaryFolder;
  AgentListenerEnvironment listener;
  Duration heartbeatInterval = DesktopAgentListener::defaultHeartbeatInterval;
  Duration responseDeadline = DesktopAgentListener::defaultResponseDeadline;
};

class DesktopAgent final : public AgentEndpoint {
 public:
  static constexpr std::size_t maximumIdCharacters = 200;
  static constexpr std::size_t maximumThreadIdBytes = 160;
  static constexpr std::size_t maximumOperationIdCharacters = 200;
  static constexpr std::chrono::seconds hostLoadedFor{35};

  // A reported folder as an absolute, standardised path with links resolved, or none.
  using DirectoryURL = std::function<std::optional<std::string>(const std::string& path)>;

  // `resources`: the bundle's Resources folder (as the application derived it), the source of
  // the installed files. Reads the Info keys "VelmiraAgentDirectory" and
  // "VelmiraAgentHostDirectory" and the bundle identifier. Creates nothing on disk.
  DesktopAgent(MainQueue& queue, const BundleInfo& bundle, std::filesystem::path resources,
               bool antigravity, std::shared_ptr<DesktopAgentInstaller> installer,
               DesktopAgentOptions options = {});
  ~DesktopAgent();
  DesktopAgent(const DesktopAgent&) = delete;
  DesktopAgent& operator=(const DesktopAgent&) = delete;

  // Pairs `library` and `binding` and answers the connection id (an upper-case UUID). The same
  // ids again answer the current id and change nothing. Throws DesktopError: the default for
  // an empty or over-long id or an unusable item at the socket path; "OperationError" /
  // "AGENT_CONNECTION_FAILED" when the installation failed; "AbortError" / "PAIRING_REVOKED"
  // when another connect, a disconnect or a stop came during the installation;
  // "NotAllowedError" / "AGENT_CONNECTION_FAILED" for a socket folder that is not private, or
  // a user's temporary folder above it that another user could change (see userTemporaryFolder).
  // Failures to examine folders or to start the listener are passed on as the system reports them.
  Task<std::string> connect(std::string library, std::string binding) override;
  // Ends the pairing; the listener keeps answering, with "CONNECTION_DISABLED".
  void disconnect() override;
  // Disconnects, stops the installation and the listener (the socket file goes; folders stay).
  void stop() override;

  // Decides the reply to one request of this endpoint's socket. Never fails.
  Task<nlohmann::json> receive(nlohmann::json request);

  // The agent folder rule: makes the folder (and missing parents) 0700 when nothing is there,
  // then requires an absolute path, unchanged by resolving links, a directory of this user with
  // mode exactly 0700; never repairs. Throws DesktopError "NotAllowedError" /
  // "AGENT_CONNECTION_FAILED" when a check fails, the system's error when the folder cannot be
  // made or examined.
  static void directory(const std::filesystem::path& folder);
  // The endpoint's JSON file writer: sorted keys, compact, every "/" as "\/", written through a
  // private temporary file moved over `file`, mode 0600. Throws std::system_error.
  static void write(const nlohmann::json& value, const std::filesystem::path& file);

  const DesktopAgentPaths& paths() const { return paths_; }
  const std::string& socketPath() const override { return paths_.socketPath; }
  const std::vector<std::string>& formerSocketPaths() const override {
    return paths_.formerSocketPaths;
  }
  bool antigravity() const { return paths_.antigravity; }
  const std::filesystem::path& bin() const override { return paths_.bin; }
  const std::filesystem::path& toolExecutable() const override { return paths_.toolExecutable; }
  bool hostLoaded() const override { return hostLoaded_; }
  bool paired() const { return connectionID_ && libraryID_ && bindingID_; }
  const std::optional<std::string>& connectionID() const { return connectionID_; }
  bool listening() const { return listener_ != nullptr; }

  // Beside the application's callbacks (AgentEndpoint): how reported folders are normalised.
  DirectoryURL directoryURL = velmira::directoryURL;

 private:
  struct Installation;
  struct Scope;  // what the Antigravity checks bound a project call to

  Task<void> install();
  void startListener();
  void noteHostAnnouncement();
  Task<nlohmann::json> connections(WeakOwner<DesktopAgent> life);
  std::optional<nlohmann::json> antigravityScope(const std::string& name, nlohmann::json& arguments,
                                                 std::optional<Scope>& scope);

  MainQueue& queue_;
  DesktopAgentPaths paths_;
  std::shared_ptr<DesktopAgentInstaller> installer_;
  DesktopAgentOptions options_;
  WeakAnchor<DesktopAgent> anchor_{this};

  bool hostLoaded_ = false;
  std::optional<MainQueue::TimerId> hostExpiry_;
  std::map<std::string, std::string> threadFolders_;
  std::unique_ptr<DesktopAgentListener> listener_;
  std::shared_ptr<Installation> installation_;
  std::uint64_t generation_ = 0;
  std::optional<std::string> connectionID_;
  std::optional<std::string> libraryID_;
  std::optional<std::string> bindingID_;
};

}  // namespace velmira

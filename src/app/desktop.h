// The application's one controller: application, window and web-view delegate, script-message
// handler, and the hub through which the page reaches every native component. All of its state
// lives on the main queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/page_hashes.h"
#include "app/reopen_channel.h"
#include "app/web_resources.h"
#include "app/workspace_drag.h"
#include "app/workspace_menu_bar.h"
#include "common/desktop_components.h"
#include "common/file_operations.h"
#include "common/main_queue.h"
#include "common/page_operation.h"
#include "common/task.h"
#include "common/unique_fd.h"
#include "common/url.h"
#include "common/weak_anchor.h"
#include "platform/platform.h"

namespace velmira {

// The components `Desktop` owns, made by whoever wires the application (the lazy ones through
// their factories, called at first use).
struct DesktopParts {
  std::unique_ptr<FileOperations> files;
  std::unique_ptr<SkillDownloads> skills;
  std::unique_ptr<AppUpdates> appUpdates;
  std::function<std::unique_ptr<CompanionLink>(const std::filesystem::path& resources)> makeAI;
  std::function<std::unique_ptr<AgentEndpoint>(const std::filesystem::path& resources,
                                               bool antigravity)>
      makeAgent;
  std::unique_ptr<CodexProjects> projects;
  std::unique_ptr<AntigravityWork> antigravityProjects;
  // The user's private temporary folder; may throw when there is none.
  std::function<std::filesystem::path()> temporaryFolder;
  // The single-instance lock when the program took it before the toolkit started (the launch
  // then keeps it instead of taking it).
  std::optional<UniqueFd> singleInstanceLock;
  // The reopen channel's listening socket, made with that lock (requests sent meanwhile wait
  // in its queue).
  std::optional<UniqueFd> reopenChannel;
};

// A page script that threw, or a call into the page that could not be made.
struct PageScriptError : std::runtime_error {
  explicit PageScriptError(std::string why = {})
      : std::runtime_error("The page script failed."), detail(std::move(why)) {}
  // Why, in the web engine's words: for the log and tests, never the page.
  std::string detail;
};

// The page could not withdraw its AGENTS.md instructions; what() is the text to show.
struct WithdrawalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// OpenAI's sign-in host and the ChatGPT web host ("open-login", sign-in addresses in "ai").
extern const std::set<std::string> kSignInHosts;
// The pages that links may open in the browser: the product site, GitHub, X.
extern const std::set<std::string> kLinkHosts;

inline constexpr std::chrono::seconds kStartPageTimeout{60};
inline constexpr std::chrono::nanoseconds kPointerInterval{1'000'000'000 / 60};

class Desktop final : public ApplicationDelegate,
                      public WindowDelegate,
                      public WebViewDelegate,
                      public ScriptMessageHandler {
 public:
  // Fills the fields in order; nothing is shown and no process starts.
  Desktop(Platform& platform, MainQueue& queue, DesktopParts parts);
  ~Desktop() override;
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Application delegate.
  void applicationDidFinishLaunching() override;
  TerminateReply applicationShouldTerminate() override;
  bool applicationShouldHandleReopen() override;
  void applicationDidHide() override;
  void applicationLostDisplay() override;
  std::shared_ptr<Menu> applicationDockMenu() override;

  // Window delegate.
  bool windowShouldClose() override;
  void windowDidResignKey() override;

  // Web view delegate.
  NavigationPolicy decidePolicy(const NavigationAction& action) override;
  void newWindowRequested(const std::string& url) override;
  void webContentProcessTerminated() override;
  std::optional<std::filesystem::path> downloadDestination(
      DownloadID download, const std::string& suggestedFilename) override;
  void downloadFinished(DownloadID download) override;
  void downloadFailed(DownloadID download) override;
  void runOpenPanel(
      const FileInputRequest& request,
      std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) override;

  // The page bridge: trust, the quit-time filter, one task per accepted message.
  void didReceive(ScriptMessage message, ScriptReply reply) override;
  // The operation dispatcher: one bridge value, or a DesktopError.
  Task<nlohmann::json> perform(std::string op, nlohmann::json args);

  // The workspace window.
  void showWorkspace();
  void hideWorkspace();
  void presentWorkspace();
  void updateMouse();
  bool updateCanStopNativeWork() const;

  void volumeMounted();
  void volumeUnmounted();

  // The address when it is https to one of `hosts` with no user, password or port.
  static std::optional<ParsedUrl> approved(std::string_view address,
                                           const std::set<std::string>& hosts);
  // Drops every automatic AGENTS.md grant and invalidates matches in flight.
  void revokeInstructionMatches();
  // Asks the page to withdraw its AGENTS.md instructions; false when the user kept unsaved
  // changes. Throws PageScriptError or WithdrawalError.
  Task<bool> withdrawInstructions(bool forQuit, bool discardUnsaved);

  // The restart check the update controller asks before restarting.
  Task<bool> canRestart();

  // Read access to the state.
  const std::filesystem::path& resources() const { return resources_; }
  bool quitting() const { return quitting_; }
  bool workspaceRequested() const { return workspaceRequested_; }
  bool pointerHeld() const { return pointerHeld_; }
  std::int64_t activeAgentCalls() const { return activeAgentCalls_; }
  std::int64_t instructionGeneration() const { return instructionGeneration_; }
  const std::vector<Rect>& regions() const { return regions_; }
  const std::optional<WorkspaceDrag>& drag() const { return drag_; }
  bool pointerTimerRunning() const { return timer_.has_value(); }
  Window* window() const { return window_.get(); }
  WebView* web() const { return web_.get(); }
  const PageHashes& hashes() const { return hashes_; }
  bool uploadPanelOpen() const { return uploadPanelOpen_; }
  // An export between its destination and its finish: the staged file and the proposed name.
  struct Export {
    std::filesystem::path stagedFile;
    std::string fileName;
  };
  const std::map<DownloadID, Export>& exports() const { return exports_; }
  // Lazy components, made on first read.
  CompanionLink& ai();
  AgentEndpoint& agent();
  AgentEndpoint& antigravity();
  WorkspaceMenuBar& menuBar();

 private:
  friend struct DesktopTestAccess;
  using Weak = WeakAnchor<Desktop>::Weak;
  using Operations = std::unordered_map<std::string_view, PageOperation>;
  // The operation table: the shell's own rows and the file store's. A name listed twice is a
  // fault of the program and stops the construction (std::logic_error).
  Operations operationTable();
  std::vector<PageOperation> shellOperations();

  // Launch steps.
  // None: this start holds the lock and goes on; otherwise how the start ends.
  std::optional<int> takeLock();
  void buildMainMenu();
  Screen launchScreen() const;
  void connectAgents();

  // Calls into the page.
  Task<nlohmann::json> callPage(std::string_view body, nlohmann::json arguments);
  void evaluate(std::string script);
  // Opens an approved link with the user's handler; a refusal is logged.
  void openLink(const std::string& url);
  Task<bool> signedIn();
  static Task<nlohmann::json> controlToolCall(Weak weak, std::string name, nlohmann::json args,
                                              std::string connection, std::string binding);
  static Task<nlohmann::json> antigravityToolCall(Weak weak, std::string name, nlohmann::json args,
                                                  std::string connection, std::string binding);
  static Task<bool> restartCheck(Weak weak);

  // Operations of the dispatcher.
  Task<nlohmann::json> appUpdateCheck(nlohmann::json args);
  Task<nlohmann::json> appUpdateInstall(nlohmann::json args);
  Task<nlohmann::json> quit(nlohmann::json args);
  Task<nlohmann::json> skillDownload(nlohmann::json args);
  Task<nlohmann::json> antigravityPreference(nlohmann::json args);
  Task<nlohmann::json> antigravityConnect(nlohmann::json args);
  Task<nlohmann::json> antigravityCatalogue(nlohmann::json args);
  Task<nlohmann::json> antigravityProjects(nlohmann::json args);
  Task<nlohmann::json> antigravitySuspend(nlohmann::json args);
  Task<nlohmann::json> agentConnect(nlohmann::json args);
  Task<nlohmann::json> agentDisconnect(nlohmann::json args);
  Task<nlohmann::json> projectsList(nlohmann::json args);
  Task<nlohmann::json> projectsCancel(nlohmann::json args);
  Task<nlohmann::json> aiRequest(nlohmann::json args);
  Task<nlohmann::json> aiStop(nlohmann::json args);
  Task<nlohmann::json> openLogin(nlohmann::json args);
  Task<nlohmann::json> pick(nlohmann::json args);
  Task<nlohmann::json> matchInstructions(nlohmann::json args);
  nlohmann::json workspaceEntryOperation(const nlohmann::json& args);
  void setHitRegions(const nlohmann::json& args);
  void setPointerHeld(const nlohmann::json& args);
  void avatarDrag(const nlohmann::json& args);
  void fitSurfaces(const nlohmann::json& args);

  // Quit flow.
  Task<void> quitTask();
  void resumeAfterCancelledQuit();
  void stopPointerTimer();

  // Export downloads.
  static Task<void> saveExport(Weak weak, Export item, std::filesystem::path destination);
  void removeStaging(const std::filesystem::path& stagedFile);

  Platform& platform_;
  MainQueue& queue_;
  std::function<std::unique_ptr<CompanionLink>(const std::filesystem::path&)> makeAI_;
  std::function<std::unique_ptr<AgentEndpoint>(const std::filesystem::path&, bool)> makeAgent_;
  std::function<std::filesystem::path()> temporaryFolder_;

  // Fields in their documented order.
  std::filesystem::path resources_;
  std::unique_ptr<FileOperations> files_;
  std::unique_ptr<SkillDownloads> skills_;
  std::unique_ptr<AppUpdates> appUpdates_;
  std::unique_ptr<CompanionLink> ai_;
  std::unique_ptr<AgentEndpoint> agent_;
  std::unique_ptr<CodexProjects> projects_;
  std::unique_ptr<AntigravityWork> antigravityProjects_;
  std::unique_ptr<AgentEndpoint> antigravity_;
  std::unique_ptr<Window> window_;
  std::unique_ptr<WebView> web_;
  std::optional<MainQueue::TimerId> timer_;
  std::vector<Rect> regions_;
  bool pointerHeld_ = false;
  std::optional<WorkspaceDrag> drag_;
  bool quitting_ = false;
  // The web content process ended during the running quit: its page and its grants are gone, so
  // a failed shutdown call has nothing left to withdraw.
  bool contentLostDuringQuit_ = false;
  bool uploadPanelOpen_ = false;
  std::int64_t activeAgentCalls_ = 0;
  bool workspaceRequested_ = false;
  std::unique_ptr<WorkspaceMenuBar> menuBar_;
  std::int64_t instructionGeneration_ = 0;
  PageHashes hashes_;
  std::map<DownloadID, Export> exports_;
  // Every staging folder not removed yet (an export also lives on past its record while its save
  // panel and copy run); whatever is left goes with `Desktop`.
  std::set<std::filesystem::path> staged_;

  // What launch made and keeps for the life of the process.
  std::optional<UniqueFd> lock_;
  std::optional<UniqueFd> handedReopenChannel_;
  // Where a second launch hands this instance its reopen request.
  std::unique_ptr<ReopenListener> reopenListener_;
  std::unique_ptr<WebResources> webResources_;
  std::shared_ptr<Menu> mainMenu_;
  WeakAnchor<Desktop> anchor_{this};
  // Made last: its rows reach the components above.
  const Operations operations_ = operationTable();
};

}  // namespace velmira

#include "app/desktop.h"

#include <iostream>
#include <system_error>

#include "app/export_file.h"
#include "app/instance_start.h"
#include "app/page_scripts.h"
#include "app/single_instance_lock.h"
#include "common/app_identity.h"
#include "common/desktop_error.h"
#include "common/json.h"
#include "common/shared_settings.h"
#include "common/small_file.h"

namespace velmira {

using nlohmann::json;

const std::set<std::string> kSignInHosts = signInHosts();
const std::set<std::string> kLinkHosts = {"velmira.app", "github.com", "x.com"};

namespace {

constexpr std::string_view kBrokenBundle =
    "Velmira cannot start: its bundle has no resource folder or no readable bridge.js.\n";

constexpr std::string_view kNoWebFolder =
    "Velmira cannot start: its bundle has no Web folder (Resources/Web).\n";
constexpr std::string_view kNoReopenChannel =
    "Velmira: starting it again will not show this workspace: ";

}  // namespace

Desktop::Desktop(Platform& platform, MainQueue& queue, DesktopParts parts)
    : platform_(platform),
      queue_(queue),
      makeAI_(std::move(parts.makeAI)),
      makeAgent_(std::move(parts.makeAgent)),
      temporaryFolder_(std::move(parts.temporaryFolder)),
      resources_(platform.bundle().resources().value_or(std::filesystem::path())),
      files_(std::move(parts.files)),
      skills_(std::move(parts.skills)),
      appUpdates_(std::move(parts.appUpdates)),
      projects_(std::move(parts.projects)),
      antigravityProjects_(std::move(parts.antigravityProjects)),
      lock_(std::move(parts.singleInstanceLock)),
      handedReopenChannel_(std::move(parts.reopenChannel)) {}

Desktop::~Desktop() {
  if (timer_) queue_.cancel(*timer_);
  // No export outlives the application: a panel still open or a copy still running loses it.
  for (const auto& stagedFile : staged_) removeExportStaging(stagedFile);
}

CompanionLink& Desktop::ai() {
  if (!ai_) ai_ = makeAI_(resources_);
  return *ai_;
}

AgentEndpoint& Desktop::agent() {
  if (!agent_) agent_ = makeAgent_(resources_, false);
  return *agent_;
}

AgentEndpoint& Desktop::antigravity() {
  if (!antigravity_) antigravity_ = makeAgent_(resources_, true);
  return *antigravity_;
}

WorkspaceMenuBar& Desktop::menuBar() {
  if (!menuBar_) {
    auto weak = anchor_.weak();
    menuBar_ = std::make_unique<WorkspaceMenuBar>(
        resources_ / "Web/velmira-mark-monochrome.svg", platform_.standardDefaults(),
        platform_.application(), platform_.statusBar(),
        [weak] {
          auto* self = lockAnchor(weak);
          return self && self->workspaceRequested_;
        },
        [weak](bool visible) {
          auto* self = lockAnchor(weak);
          if (!self) return;
          if (visible) {
            self->showWorkspace();
          } else {
            self->hideWorkspace();
          }
        });
  }
  return *menuBar_;
}

// ---- Launch ----

void Desktop::applicationDidFinishLaunching() {
  auto& app = platform_.application();
  if (const auto ended = takeLock()) {
    // Only a start whose request the running instance took ends as a success.
    if (*ended == 0) {
      app.terminate();
    } else {
      app.exitAfterFailure();
    }
    return;
  }
  // A broken installation stops here, before anything is shown.
  auto bridgeScript = resources_.empty() ? std::nullopt : readBundleFile(resources_ / "bridge.js");
  if (!bridgeScript) {
    std::cerr << kBrokenBundle;
    app.exitAfterFailure();
    return;
  }
  // Without it the app scheme has nothing to serve: an empty window that never says why.
  std::error_code error;
  if (!std::filesystem::is_directory(resources_ / "Web", error)) {
    std::cerr << kNoWebFolder;
    app.exitAfterFailure();
    return;
  }

  webResources_ =
      std::make_unique<WebResources>(resources_ / "Web", *files_, platform_.mimeTypes());
  WebViewConfiguration configuration;
  configuration.scheme = std::string(kAppScheme);
  configuration.schemeHandler = webResources_.get();
  configuration.messageHandlerName = "velmira";
  configuration.messageHandler = this;
  configuration.userScript = std::move(*bridgeScript);
  configuration.throttleWhenHidden = false;
  configuration.queue = &queue_;
  web_ = platform_.makeWebView(configuration, *this);
  if (!web_) {
    app.exitAfterFailure();
    return;
  }
  // First: the web processes start while the rest comes up. The page's first call is handled
  // once this returns to the loop, when all of it is there.
  web_->load(std::string(kEntryURL), kStartPageTimeout);

  buildMainMenu();

  window_ = platform_.makeWindow({launchScreen().visibleFrame, "Velmira"}, *this);

  connectAgents();

  window_->setContentView(*web_);

  auto weak = anchor_.weak();
  appUpdates_->setChanged([weak] {
    if (auto* self = lockAnchor(weak)) self->evaluate(std::string(PageScript::kAppUpdateEvent));
  });
  appUpdates_->setCanRestart([weak] { return restartCheck(weak); });

  appUpdates_->start();
  platform_.workspace().observeVolumes(
      [weak] {
        if (auto* self = lockAnchor(weak)) self->volumeMounted();
      },
      [weak] {
        if (auto* self = lockAnchor(weak)) self->volumeUnmounted();
      });
}

std::optional<int> Desktop::takeLock() {
  // Started on its own (not by the launcher, which hands over the lock it took), the desktop
  // program meets the lock by the launcher's rule.
  auto start = startInstance(
      [this] {
        return singleInstanceLockFile(temporaryFolder_ ? temporaryFolder_() : userTemporaryFolder(),
                                      platform_.bundle().identifier());
      },
      std::move(lock_), HeldLock::handOver, std::cerr);
  lock_ = std::move(start.lock);
  if (!lock_) return start.exitStatus;
  const auto channel = reopenChannelPath(start.lockFile);
  try {
    auto reopen = [weak = anchor_.weak()] {
      if (auto* self = lockAnchor(weak)) self->applicationShouldHandleReopen();
    };
    reopenListener_ =
        handedReopenChannel_
            ? std::make_unique<ReopenListener>(queue_, channel, std::move(*handedReopenChannel_),
                                               std::move(reopen))
            : std::make_unique<ReopenListener>(queue_, channel, std::move(reopen));
    handedReopenChannel_.reset();
  } catch (const std::system_error& error) {
    std::cerr << kNoReopenChannel << error.what() << "\n";
  }
  return std::nullopt;
}

void Desktop::buildMainMenu() {
  mainMenu_ = std::make_shared<Menu>();
  auto application = std::make_shared<MenuItem>();
  application->submenu = menuBar().applicationMenu();
  auto edit = std::make_shared<Menu>("Edit");
  const std::tuple<const char*, StandardAction, const char*> commands[] = {
      {"Undo", StandardAction::undo, "z"},
      {"Cut", StandardAction::cut, "x"},
      {"Copy", StandardAction::copy, "c"},
      {"Paste", StandardAction::paste, "v"},
      {"Select All", StandardAction::selectAll, "a"},
  };
  for (const auto& [title, action, key] : commands) {
    auto item = std::make_shared<MenuItem>();
    item->title = title;
    item->standardAction = action;
    item->keyEquivalent = key;
    edit->items.push_back(item);
  }
  auto editItem = std::make_shared<MenuItem>();
  editItem->title = "Edit";
  editItem->submenu = edit;
  mainMenu_->items = {application, editItem};
  platform_.application().setMainMenu(mainMenu_);
}

Screen Desktop::launchScreen() const {
  const auto& screens = platform_.screens();
  const auto pointer = screens.pointerLocation();
  for (const auto& screen : screens.screens()) {
    if (screen.frame.contains(pointer)) return screen;
  }
  return screens.mainScreen().value_or(Screen{});
}

void Desktop::connectAgents() {
  auto weak = anchor_.weak();
  auto& control = agent();
  control.matchProject = [weak](const std::string& id,
                                const std::optional<std::string>& directory) {
    auto* self = lockAnchor(weak);
    if (!self) return std::optional<std::string>();
    return self->projects_->matchedProjectID(id, directory);
  };
  control.execute = [weak](std::string name, json args, std::string connection,
                           std::string binding) {
    return controlToolCall(weak, std::move(name), std::move(args), std::move(connection),
                           std::move(binding));
  };
  auto& other = antigravity();
  other.hostLoadChanged = [weak](bool loaded) {
    if (auto* self = lockAnchor(weak)) {
      self->evaluate(std::string(PageScript::kHostLoadedPrefix) + (loaded ? "true" : "false") +
                     ")");
    }
  };
  other.workspaceProject = [weak](const std::string& folder) {
    auto* self = lockAnchor(weak);
    if (!self) return std::optional<std::string>();
    return self->antigravityProjects_->activeProject(folder);
  };
  other.execute = [weak](std::string name, json args, std::string connection, std::string binding) {
    return antigravityToolCall(weak, std::move(name), std::move(args), std::move(connection),
                               std::move(binding));
  };
}

// ---- Calls into the page ----

Task<json> Desktop::callPage(std::string_view body, json arguments) {
  if (!web_) throw PageScriptError();
  OneShot<PageCallResult> reply;
  web_->callAsyncFunction(
      std::string(body), std::move(arguments),
      [reply](PageCallResult result) mutable { reply.resume(std::move(result)); });
  auto result = co_await reply;
  if (!result) throw PageScriptError(std::move(result.failure));
  co_return std::move(*result);
}

void Desktop::evaluate(std::string script) {
  if (web_) web_->evaluate(script, {});
}

Task<bool> Desktop::signedIn() {
  json status = co_await ai().call("status", json::object());
  co_return jsonMember<bool>(status, "authenticated") == true;
}

namespace {

// Built outside the coroutines: GCC 12 miscompiles initializer lists inside a coroutine body.
json toolCallArguments(const std::string& name, const json& args, const std::string& connection,
                       const std::string& binding) {
  return {{"name", name}, {"args", args}, {"connection", connection}, {"binding", binding}};
}

// Lowers the running tool-call count however the call ends.
struct AgentCallCount {
  WeakOwner<Desktop> weak;
  std::int64_t& count;
  ~AgentCallCount() {
    if (lockAnchor(weak)) --count;
  }
};

}  // namespace

Task<json> Desktop::controlToolCall(Weak weak, std::string name, json args, std::string connection,
                                    std::string binding) {
  auto* self = lockAnchor(weak);
  if (!self || self->quitting_) throw DesktopError(ErrorName::NotAllowedError);
  const bool authenticated = co_await self->signedIn();
  // A quit that began during the status call has stopped the agents: keep them stopped.
  self = lockAnchor(weak);
  if (!self || self->quitting_ || !authenticated) throw DesktopError(ErrorName::NotAllowedError);
  json result;
  {
    ++self->activeAgentCalls_;
    AgentCallCount running{weak, self->activeAgentCalls_};
    result = co_await self->callPage(PageScript::kControlAgentExecute,
                                     toolCallArguments(name, args, connection, binding));
  }
  self = lockAnchor(weak);
  if (!self || self->quitting_) throw DesktopError(ErrorName::NotAllowedError);
  if (!result.is_object()) throw DesktopError::failure("Codex tool call: page answered no object");
  co_return result;
}

Task<json> Desktop::antigravityToolCall(Weak weak, std::string name, json args,
                                        std::string connection, std::string binding) {
  auto* self = lockAnchor(weak);
  if (!self || self->quitting_) throw DesktopError(ErrorName::NotAllowedError);
  json result;
  {
    ++self->activeAgentCalls_;
    AgentCallCount running{weak, self->activeAgentCalls_};
    result = co_await self->callPage(PageScript::kAntigravityExecute,
                                     toolCallArguments(name, args, connection, binding));
  }
  if (!result.is_object())
    throw DesktopError::failure("Antigravity tool call: page answered no object");
  co_return result;
}

Task<bool> Desktop::canRestart() { return restartCheck(anchor_.weak()); }

Task<bool> Desktop::restartCheck(Weak weak) {
  auto* self = lockAnchor(weak);
  if (!self || !self->updateCanStopNativeWork()) co_return false;
  bool generating = true;
  try {
    generating = co_await self->ai().hasRunningTask();
  } catch (...) {
  }
  self = lockAnchor(weak);
  if (!self || generating) co_return false;
  json answer;
  try {
    answer = co_await self->callPage(PageScript::kCanRestartForAppUpdate, json::object());
  } catch (...) {
    co_return false;
  }
  self = lockAnchor(weak);
  if (!self || !answer.is_boolean() || !answer.get<bool>()) co_return false;
  co_return self->updateCanStopNativeWork();
}

// ---- Small shared pieces ----

std::optional<ParsedUrl> Desktop::approved(std::string_view address,
                                           const std::set<std::string>& hosts) {
  return approvedHttps(address, hosts);
}

void Desktop::revokeInstructionMatches() {
  ++instructionGeneration_;
  projects_->clearInstructionDirectories();
  files_->retainInstructionMatches({});
}

void Desktop::volumeMounted() {
  if (!quitting_) evaluate(std::string(PageScript::kVolumeMountedEvent));
}

void Desktop::volumeUnmounted() {
  if (!quitting_) evaluate(std::string(PageScript::kVolumeUnmountedEvent));
}

}  // namespace velmira

// The quit handshake with the page, and what the web view's delegate decides.
#include <iostream>

#include "app/desktop.h"
#include "app/page_scripts.h"
#include "common/desktop_error.h"
#include "common/json.h"

namespace velmira {

using nlohmann::json;

namespace {

// These fallback texts are used when the page's shutdown result lacks a string for that part of
// the alert.
constexpr std::string_view kUnsavedTitle = "Unsaved changes";
constexpr std::string_view kUnsavedMessage = "The library is unavailable. Quit without saving?";
constexpr std::string_view kUnsavedCancel = "Cancel";
constexpr std::string_view kUnsavedConfirm = "Quit without saving";

// Returns the string member key, or the fallback when the member is absent or not a string.
std::string textOr(const json& object, const char* key, std::string_view fallback) {
  const std::string* text = jsonMember<std::string>(object, key);
  return text ? *text : std::string(fallback);
}

// Shows the alert as a sheet on sheetWindow when one is given, otherwise as a modal. The coroutine
// then resumes with the button index that the platform passes to the completion callback.
Task<int> runAlert(Alerts& alerts, Window* sheetWindow, AlertSpec alert) {
  OneShot<int> chosen;
  auto done = [chosen](int index) mutable { chosen.resume(index); };
  if (sheetWindow) {
    alerts.beginSheet(*sheetWindow, alert, done);
  } else {
    alerts.runModal(alert, done);
  }
  co_return co_await chosen;
}

// Built outside the coroutines: GCC 12 miscompiles initializer lists inside a coroutine body.
json shutdownArguments(bool quitting, bool discardUnsaved) {
  json arguments = json::object();
  arguments["quitting"] = quitting;
  arguments["discardUnsaved"] = discardUnsaved;
  return arguments;
}

// The buttons are ordered cancel then confirm, so index 1 is the confirm choice that
// withdrawInstructions treats as discarding.
AlertSpec unsavedChangesAlert(const json& result) {
  return {textOr(result, "title", kUnsavedTitle),
          textOr(result, "message", kUnsavedMessage),
          {textOr(result, "cancel", kUnsavedCancel), textOr(result, "confirm", kUnsavedConfirm)}};
}

AlertSpec errorAlert(const std::string& text) {
  AlertSpec alert;
  alert.messageText = text;
  return alert;
}

bool isBlob(const std::string& url) { return url.starts_with("blob:"); }

}  // namespace

// With no web view there is no page to ask, so the application ends at once. Otherwise native work
// is stopped before the page is asked, and the reply stays deferred until quitTask calls
// replyToTerminate. A repeated request while quitting_ is set is deferred without starting a
// second quit.
TerminateReply Desktop::applicationShouldTerminate() {
  if (!web_) return TerminateReply::now;
  if (quitting_) return TerminateReply::later;
  quitting_ = true;
  // The status item stays disabled until resumeAfterCancelledQuit enables it again.
  if (menuBar_ && menuBar_->statusItem()) menuBar_->statusItem()->setEnabled(false);
  agent().stop();
  antigravity().stop();
  antigravityProjects_->suspend();
  skills_->cancel();
  projects_->stop();
  spawn(quitTask());
  return TerminateReply::later;
}

// The quit without the page, which can no longer be shown: what the application holds outside
// it (agent sockets, open saves, the companion) is put away as in any quit.
void Desktop::applicationLostDisplay() {
  quitting_ = true;
  agent().stop();
  antigravity().stop();
  antigravityProjects_->suspend();
  skills_->cancel();
  projects_->stop();
  stopPointerTimer();
  files_->abortWrites();
  // The coroutine holds only a weak anchor. After the await the Desktop may be gone, so it is
  // locked again before replying.
  spawn([](Weak weak) -> Task<void> {
    auto* self = lockAnchor(weak);
    if (!self) co_return;
    co_await self->ai().stop();
    if ((self = lockAnchor(weak))) self->platform_.application().replyToTerminate(true);
  }(anchor_.weak()));
}

Task<void> Desktop::quitTask() {
  auto weak = anchor_.weak();
  bool withdrawn = false;
  std::optional<std::string> failure;
  try {
    // A WithdrawalError carries the page's message; any other exception becomes the generic
    // cleanup message.
    withdrawn = co_await withdrawInstructions(true, false);
  } catch (const WithdrawalError& error) {
    failure = error.what();
  } catch (...) {
    failure = std::string(ShellMessage::AgentsCleanupUnfinished);
  }
  auto* self = lockAnchor(weak);
  if (!self) co_return;
  // If the web content process died during this quit, the failed page call is expected and the
  // quit goes ahead as if withdrawn.
  if (failure && self->contentLostDuringQuit_) {
    failure.reset();
    withdrawn = true;
  }
  if (failure) {
    // The quit is cancelled first, so the platform has its false reply before the error sheet
    // appears on the window.
    self->resumeAfterCancelledQuit();
    co_await runAlert(self->platform_.alerts(), self->window_.get(), errorAlert(*failure));
    co_return;
  }
  // A false result means the user turned down the unsaved-changes alert.
  if (!withdrawn) {
    self->resumeAfterCancelledQuit();
    co_return;
  }
  // Writes are aborted and the companion stopped only here, so a cancelled quit leaves them
  // running.
  self->stopPointerTimer();
  self->files_->abortWrites();
  co_await self->ai().stop();
  if ((self = lockAnchor(weak))) self->platform_.application().replyToTerminate(true);
}

// When a quit without discarding gets confirmDiscard back, the user is asked. Choice 1 repeats the
// call with discardUnsaved true, where confirmDiscard is no longer checked, so at most one alert
// appears. Any other choice, including -1 for a closed alert, returns false. A Boolean "ok"
// decides the result; a result without one counts as withdrawn.
Task<bool> Desktop::withdrawInstructions(bool forQuit, bool discardUnsaved) {
  json result = co_await callPage(PageScript::kInstructionsShutdown,
                                  shutdownArguments(forQuit, discardUnsaved));
  if (forQuit && !discardUnsaved && jsonMember<bool>(result, "confirmDiscard") == true) {
    platform_.application().activate();
    const int chosen = co_await runAlert(platform_.alerts(), nullptr, unsavedChangesAlert(result));
    if (chosen == 1) co_return co_await withdrawInstructions(true, true);
    co_return false;
  }
  if (const std::optional<bool> ok = jsonMember<bool>(result, "ok")) {
    if (*ok) co_return true;
    // An empty message string is used as it is; only a missing or non-string message takes the
    // generic text.
    throw WithdrawalError(textOr(result, "message", ShellMessage::AgentsCleanupUnfinished));
  }
  co_return true;
}

// Clears the quit state and tells the platform not to terminate. The window and the page are then
// resumed, while the agents, skills and projects stopped at the quit's start stay stopped.
void Desktop::resumeAfterCancelledQuit() {
  quitting_ = false;
  contentLostDuringQuit_ = false;
  if (menuBar_ && menuBar_->statusItem()) menuBar_->statusItem()->setEnabled(true);
  appUpdates_->quitCancelled();
  platform_.application().replyToTerminate(false);
  presentWorkspace();
  evaluate(std::string(PageScript::kResumeAfterCancelledQuit));
}

// ---- Web view delegate ----

NavigationPolicy Desktop::decidePolicy(const NavigationAction& action) {
  // A blob download is passed on only when it comes from the main frame showing the entry page.
  if (action.shouldDownload && action.sourceIsMainFrame && action.sourceFrameURL == kEntryURL &&
      isBlob(action.url)) {
    return NavigationPolicy::download;
  }
  // The main frame may load only the entry URL, while subframes may load blob URLs.
  if (action.url == kEntryURL && action.targetFrameExists && action.targetIsMainFrame) {
    return NavigationPolicy::allow;
  }
  if (action.targetFrameExists && !action.targetIsMainFrame && isBlob(action.url)) {
    return NavigationPolicy::allow;
  }
  // Every other navigation is cancelled. An activated link to an approved host opens in its
  // platform handler instead.
  if (action.type == NavigationType::linkActivated && approved(action.url, kLinkHosts)) {
    openLink(action.url);
  }
  return NavigationPolicy::cancel;
}

void Desktop::newWindowRequested(const std::string& url) {
  if (approved(url, kLinkHosts)) openLink(url);
}

void Desktop::openLink(const std::string& url) {
  // The page is not told: the user reads why the click did nothing here.
  if (auto opened = platform_.workspace().openURL(url); !opened)
    std::cerr << "Velmira: the link's handler did not start: " << opened.reason << "\n";
}

// Drops everything tied to the dead page: bridge connections, instruction matches, running hashes,
// history readers, regions, drag and hold. With no regions left, updateMouse makes the window take
// all clicks. The contentLostDuringQuit_ mark lets quitTask accept the failed shutdown call.
void Desktop::webContentProcessTerminated() {
  if (quitting_) contentLostDuringQuit_ = true;
  skills_->cancel();
  antigravity().disconnect();
  antigravityProjects_->suspend();
  agent().disconnect();
  projects_->stop();
  revokeInstructionMatches();
  files_->abortWrites();
  hashes_.clear();
  files_->clearHistoryReaders();
  regions_.clear();
  drag_.reset();
  pointerHeld_ = false;
  updateMouse();
  // Once the companion has stopped, the entry page is reloaded unless a quit began meanwhile or
  // the web view is gone.
  spawn([](Weak weak) -> Task<void> {
    auto* self = lockAnchor(weak);
    if (!self) co_return;
    co_await self->ai().stop();
    self = lockAnchor(weak);
    if (self && !self->quitting_ && self->web_) {
      self->web_->load(std::string(kEntryURL), kStartPageTimeout);
    }
  }(anchor_.weak()));
}

}  // namespace velmira

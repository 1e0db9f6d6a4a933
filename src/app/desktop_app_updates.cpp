/*
 * Connects the update framework to the page. start() makes a controller only when the bundle names
 * both a feed address and a public key, and it may begin a background check. The framework then
 * calls the delegate methods, which record the offer's version and set one phase word through
 * report(). A held installation or relaunch waits in restartLoop, which asks canRestart_ every
 * kRestartPollInterval on the main queue. The loop reaches this object only through anchor_, so it
 * ends when the object is destroyed.
 */
#include "app/desktop_app_updates.h"

#include <regex>

#include "common/url.h"

namespace velmira {

namespace {

// The single refusal for every offer that fails acceptable(): the URL error domain, its
// bad-server-response code and no no-update reason.
UpdateError badServerResponse() {
  return UpdateError{std::string(kURLErrorDomain), kURLErrorBadServerResponse, std::nullopt,
                     "The offered update does not come from the feed's server."};
}

bool samePort(const ParsedUrl& a, const ParsedUrl& b) {
  const bool aHas = a.hasPort && a.port >= 0, bHas = b.hasPort && b.port >= 0;
  return aHas == bHas && (!aHas || a.port == b.port);
}

// Used when no canRestart_ is set: the answer is never safe, so the loop keeps polling.
Task<bool> answerFalse() { co_return false; }

}  // namespace

// Shared by restartLoop, the owner's restartTask_ and any pending timer callback; timer 0 means no
// timer is set, and sleeping holds the suspended loop.
struct DesktopAppUpdates::RestartWait {
  MainQueue& queue;
  bool cancelled = false;
  MainQueue::TimerId timer = 0;
  std::coroutine_handle<> sleeping;

  // Ends the wait: a pending sleep is woken at once so that the loop can finish.
  void cancel() {
    // Set before the resume so the woken loop sees it after its sleep and returns without acting.
    cancelled = true;
    if (timer) queue.cancel(std::exchange(timer, 0));
    if (auto h = std::exchange(sleeping, {})) h.resume();
  }

  // A sleep on the main queue that cancel() cuts short.
  static auto sleep(std::shared_ptr<RestartWait> wait, Duration delay) {
    struct Awaiter {
      std::shared_ptr<RestartWait> wait;
      Duration delay;
      bool await_ready() noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) {
        wait->sleeping = h;
        // The callback holds its own reference, so the wait outlives the owner's reset until the
        // timer fires or is cancelled.
        wait->timer = wait->queue.after(delay, [keep = wait] {
          keep->timer = 0;
          if (auto handle = std::exchange(keep->sleeping, {})) handle.resume();
        });
      }
      void await_resume() noexcept {}
    };
    return Awaiter{std::move(wait), delay};
  }
};

DesktopAppUpdates::DesktopAppUpdates(MainQueue& queue, const BundleInfo& bundle,
                                     UpdaterControllerFactory makeController,
                                     const WallClock& clock)
    : queue_(queue),
      bundle_(bundle),
      makeController_(std::move(makeController)),
      clock_(clock) {}

DesktopAppUpdates::~DesktopAppUpdates() {
  // Released first, so a wait resumed from here on finds no owner and stops instead of reaching a
  // half-destroyed object.
  anchor_.release();
  cancelRestartWait();
  // The framework goes first (it may install a held update now), while its delegate still
  // stands.
  controller_.reset();
}

nlohmann::json DesktopAppUpdates::status() const {
  return {{"state", phase_}, {"version", version_}, {"manual", manual_}};
}

void DesktopAppUpdates::report(const std::string& phase) {
  // Set before notifying, so a changed_ callback that reads status() sees the new word.
  phase_ = phase;
  if (changed_) changed_();
}

void DesktopAppUpdates::start() {
  if (controller_) return;
  if (!bundle_.string(std::string(kUpdateFeedURLKey)) ||
      !bundle_.string(std::string(kUpdatePublicKeyKey))) {
    // Without both entries no controller is made: the phase stays idle and started_ stays false,
    // so check() reports error.
    return;
  }
  controller_ = makeController_(*this);
  UpdateError error;
  if (!controller_ || !controller_->startUpdater(&error)) {
    report("error");
    return;
  }
  started_ = true;
  Updater& updater = controller_->updater();
  if (!updater.automaticallyChecksForUpdates()) return;
  const auto last = updater.lastUpdateCheckDate();
  // The bound is inclusive: a check 86,399 s ago starts none, one 86,400 s ago starts one.
  if (!last || clock_.now() - *last >= kUpdateCheckInterval) updater.checkForUpdatesInBackground();
}

void DesktopAppUpdates::check() {
  manual_ = true;
  if (!started_) {
    report("error");
    return;
  }
  // While an installation is held or a wait runs, a check would change nothing, so ready or
  // waiting is left as is.
  if (installOnDemand_ || restartTask_) return;
  Updater& updater = controller_->updater();
  if (updater.sessionInProgress()) {
    // One runs already (a background check, say, whose phase the page has not seen): the answer
    // says so in the words of a running check.
    if (phase_ != "checking" && phase_ != "downloading" && phase_ != "verifying") {
      version_.clear();
      report("checking");
    }
    return;
  }
  version_.clear();
  report("checking");
  updater.checkForUpdatesInBackground();
}

void DesktopAppUpdates::install() {
  if (phase_ != "ready" || restartTask_ || !installOnDemand_) return;
  waitUntilSafe(installOnDemand_);
}

void DesktopAppUpdates::quitCancelled() {
  if (installOnDemand_) report("ready");
}

void DesktopAppUpdates::cancelRestartWait() {
  if (auto wait = std::exchange(restartTask_, nullptr)) wait->cancel();
}

void DesktopAppUpdates::waitUntilSafe(std::function<void()> action) {
  cancelRestartWait();
  auto wait = std::make_shared<RestartWait>(RestartWait{queue_});
  // Stored before spawning, since the loop may reach its end before spawn returns and then clears
  // restartTask_; storing afterwards would leave a finished wait recorded.
  restartTask_ = wait;
  spawn(restartLoop(anchor_.weak(), wait, std::move(action)));
}

Task<void> DesktopAppUpdates::restartLoop(WeakOwner<DesktopAppUpdates> weak,
                                          std::shared_ptr<RestartWait> wait,
                                          std::function<void()> action) {
  for (;;) {
    // Locked afresh each turn and again after the ask, since the owner may be destroyed or the
    // wait cancelled while suspended.
    auto* self = lockAnchor(weak);
    if (!self || wait->cancelled) co_return;
    Task<bool> ask = self->canRestart_ ? self->canRestart_() : answerFalse();
    const bool safe = co_await std::move(ask);
    self = lockAnchor(weak);
    if (!self || wait->cancelled) co_return;
    if (safe) {
      self->restartTask_.reset();
      self->report("restarting");
      action();
      co_return;
    }
    if (self->phase_ != "waiting") self->report("waiting");
    co_await RestartWait::sleep(wait, kRestartPollInterval);
    if (wait->cancelled) co_return;
  }
}

bool DesktopAppUpdates::acceptable(const std::optional<std::string>& feedURL,
                                   const UpdateItem& item) {
  if (!feedURL) return false;
  const auto feed = parseUrl(*feedURL);
  if (!feed || !item.downloadURL) return false;
  const auto download = parseUrl(*item.downloadURL);
  if (!download) return false;
  if (download->scheme != feed->scheme || download->host != feed->host ||
      !samePort(*download, *feed)) {
    return false;
  }
  // An empty query or fragment ("?", "#") is still one.
  if (download->hasUser || download->hasPassword ||
      item.downloadURL->find_first_of("?#") != std::string::npos) {
    return false;
  }
  static const std::regex version("^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$");
  if (!std::regex_match(item.version, version)) return false;
  // Example: version 1.2.3 needs exactly /downloads/velmira-macos-1.2.3-intel.zip; a trailing
  // slash, another suffix or another version fails.
  return download->path == "/downloads/velmira-macos-" + item.version + "-intel.zip";
}

std::optional<UpdateError> DesktopAppUpdates::shouldProceedWithUpdate(const UpdateItem& item) {
  if (acceptable(bundle_.string(std::string(kUpdateFeedURLKey)), item)) return std::nullopt;
  return badServerResponse();
}

void DesktopAppUpdates::willDownloadUpdate(const UpdateItem& item) {
  version_ = item.displayVersion;
  report("downloading");
}

void DesktopAppUpdates::didDownloadUpdate(const UpdateItem& item) {
  version_ = item.displayVersion;
  report("verifying");
}

bool DesktopAppUpdates::willInstallUpdateOnQuit(const UpdateItem& item,
                                                std::function<void()> immediateInstallation) {
  version_ = item.displayVersion;
  installOnDemand_ = std::move(immediateInstallation);
  report("ready");
  return true;
}

bool DesktopAppUpdates::shouldPostponeRelaunchForUpdate(const UpdateItem&,
                                                        std::function<void()> relaunch) {
  waitUntilSafe(std::move(relaunch));
  return true;
}

void DesktopAppUpdates::didNotFindUpdate(const UpdateError& error) {
  // Absent, unknown and unrecognized reasons (99, say) all report current.
  const int reason = error.noUpdateReason.value_or(NoUpdateReason::unknown);
  if (reason == NoUpdateReason::systemTooOld || reason == NoUpdateReason::systemTooNew) {
    report("incompatible");
  } else if (reason == NoUpdateReason::onNewerThanLatestVersion) {
    report("ahead");
  } else {
    report("current");
  }
}

void DesktopAppUpdates::didAbortWithError(const UpdateError& error) {
  const bool ours = error.domain == kUpdateErrorDomain;
  // The framework's own no-update abort changes nothing here: phase, held installation and any
  // wait stay.
  if (ours && error.code == UpdateErrorCode::noUpdate) return;
  cancelRestartWait();
  installOnDemand_ = nullptr;
  report(ours && error.code == UpdateErrorCode::signature ? "invalidSignature" : "error");
}

}  // namespace velmira

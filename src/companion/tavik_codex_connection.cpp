/*
 * Launches and tracks the engine's single Codex child and the control records of its background
 * tasks. A task holds a shared TaskControl; cancelTask flags it and fires its wake hook, which a
 * suspended CancellableSleep installs, so a cancelled task resumes at once instead of waiting out
 * its timer. start creates the private folders, launches a TavikCodexRPC link and handshakes
 * before handing it back. Its callbacks capture only a weak link and the engine's anchor, and
 * route and linkEnded act only when that link is still rpc_. cancel and shutdown raise
 * cancellationCounter_ first, so every running task turns stale before its control is cancelled.
 */
#include "companion/tavik_codex_connection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/app_identity.h"
#include "common/codex_protocol.h"
#include "common/codex_runtime.h"
#include "common/creation_error.h"
#include "common/paths.h"
#include "companion/companion_texts.h"
#include "companion/tavik_codex_launch.h"
#include "platform/user_defaults.h"

namespace velmira {
namespace {

namespace text = companion_text;

// A task abandoned by its owner before it launched anything.
struct TaskCancelled : std::exception {
  const char* what() const noexcept override { return "task cancelled"; }
};

// True only for a regular file that stat can read and that this process may execute; a missing
// path, a folder or a non-executable file all give false.
bool executableByUser(const std::filesystem::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(file.c_str(), X_OK) == 0;
}

}  // namespace

TavikCodexConnection::TavikCodexConnection(const CompanionEngineContext& context,
                                           TavikCodexOptions options)
    : queue_(context.queue),
      candidateAccountHome_(context.accountHome),
      root_(context.root),
      helper_(context.helper),
      openBrowser_(context.openBrowser),
      defaults_(context.defaults),
      lifecycle_(context.lifecycle),
      options_(std::move(options)),
      status_(options_.wallClock ? *options_.wallClock : systemWallClock()) {
  // The default locator is installed only when the caller supplied none, as tests do.
  if (!options_.locateCodex) {
    // The same search from the same home folder as the rest of the application.
    options_.locateCodex = []() -> std::optional<std::filesystem::path> {
      try {
        return DesktopCodexRuntime::resolve(homeFolder());
      } catch (const std::exception&) {
        return std::nullopt;  // no home folder: nothing can be searched
      }
    };
  }
}

TavikCodexConnection::~TavikCodexConnection() {
  // Every suspended task is woken (its sleep ends, its call fails) and finds itself stale.
  shutdown();
  // Released after shutdown, so link callbacks that still run later fail lockAnchor and leave the
  // engine alone.
  anchor_.release();
}

// The owner's handle is emptied before wake runs, so a coroutine resumed by it sees its slot
// already cleared; taking wake out with exchange means it fires at most once. A null handle does
// nothing.
void TavikCodexConnection::cancelTask(TaskHandle& task) {
  if (!task) return;
  auto control = std::move(task);
  task.reset();
  control->cancelled = true;
  if (auto wake = std::exchange(control->wake, {})) wake();
}

// Two paths can resume h, and each disarms the other. When the timer fires it clears wake, so a
// later cancel cannot resume h again; when wake runs it cancels the timer first. Either way h
// resumes exactly once.
void TavikCodexConnection::CancellableSleep::await_suspend(std::coroutine_handle<> h) {
  const auto timer = queue.after(delay, [c = control, h] {
    c->wake = {};
    h.resume();
  });
  control->wake = [&q = queue, timer, h] {
    q.cancel(timer);
    h.resume();
  };
}

// The candidate account home when the context gives one, otherwise "account" under root_.
std::filesystem::path TavikCodexConnection::home() const {
  return candidateAccountHome_ ? *candidateAccountHome_ : root_ / "account";
}

// rpc_ is cleared before stop runs, so an ended callback raised by the stop finds the link no
// longer current and is ignored by linkEnded.
void TavikCodexConnection::stopLink() {
  if (auto link = std::exchange(rpc_, nullptr)) link->stop();
}

Task<std::shared_ptr<TavikCodexRPC>> TavikCodexConnection::start(bool /*install*/,
                                                                 TaskHandle control) {
  // A link that is still running is reused; otherwise a fresh child is launched.
  if (rpc_ && rpc_->running()) co_return rpc_;

  makePrivateFolder(root_);
  makePrivateFolder(home());
  makePrivateFolder(requestFolder());

  const auto codex = options_.locateCodex ? options_.locateCodex() : std::nullopt;
  if (!codex) throw CreationError(text::kNoCodex);
  // A task cancelled by this point throws TaskCancelled before anything is launched.
  if (control->cancelled) throw TaskCancelled();
  if (!executableByUser(helper_)) throw CreationError(text::kMissingHelper);

  auto link = std::make_shared<TavikCodexRPC>(queue_, &lifecycle_);
  std::weak_ptr<TavikCodexRPC> weakLink = link;
  const auto alive = anchor_.weak();
  link->setNotification(
      [this, alive, weakLink](const std::string& method, const nlohmann::json& params) {
        if (lockAnchor(alive)) route(weakLink, method, params);
      });
  link->setEnded([this, alive, weakLink] {
    if (lockAnchor(alive)) linkEnded(weakLink);
  });
  auto arguments = codexArguments(helper_, contextURL());
  auto environment = codexEnvironment(
      *codex, home(), options_.userHome ? *options_.userHome : passwordDatabaseHome(),
      options_.passedEnvironment ? *options_.passedEnvironment : passedEnvironment());
  if (options_.certificateAuthorities)
    environment["CODEX_CA_CERTIFICATE"] = options_.certificateAuthorities->native();
  link->launch(*codex, std::move(arguments), std::move(environment), requestFolder());
  // Set before the handshake, so notifications and the end of this link already count as current
  // in route and linkEnded.
  rpc_ = link;

  std::exception_ptr failure;
  try {
    // The predicate lets the handshake notice the task's cancellation while it waits.
    co_await link->handshake([control] { return control->cancelled; });
  } catch (...) {
    failure = std::current_exception();
  }
  // rpc_ is cleared only when it still holds this link, since a cancel during the handshake may
  // already have cleared it.
  if (failure) {
    link->stop();
    if (rpc_ == link) rpc_.reset();
    std::rethrow_exception(failure);
  }
  co_return link;
}

void TavikCodexConnection::route(const std::weak_ptr<TavikCodexRPC>& link,
                                 const std::string& method, const nlohmann::json& params) {
  const auto current = link.lock();
  // Notifications from a stopped or replaced link are dropped.
  if (current && current == rpc_) receive(method, params);
}

void TavikCodexConnection::linkEnded(const std::weak_ptr<TavikCodexRPC>& link) {
  const auto current = link.lock();
  // Acts only when the ending link is current and a generation is waiting for its turn; every
  // other case is ignored.
  if (!current || current != rpc_ || !operation_ || !operation_->awaitingTurn) return;
  // Woken from the queue, not from inside the link's own handlers.
  queue_.post([control = operation_, alive = anchor_.weak()] {
    // Checked again at run time, because the engine may be gone or the task cancelled after the
    // post. linkEnded is set before the wake, so the resumed generation sees it, and so does a
    // CancellableSleep not yet suspended, through await_ready.
    if (!lockAnchor(alive) || control->cancelled) return;
    control->linkEnded = true;
    if (auto wake = std::exchange(control->wake, {})) wake();
  });
}

void TavikCodexConnection::cancel() {
  // Raised first, so tasks resumed by the cancellations below find themselves stale.
  ++cancellationCounter_;
  cancelTask(operation_);
  cancelTask(accountCheck_);
  loginStartedAt_.reset();
  loginID_.reset();
  turnID_.reset();
  threadID_.reset();
  status_.result.reset();
  stopLink();
  clearContext();
  // The phase is kCancelled while still signed in, otherwise kDisconnected.
  status_.state(status_.authenticated ? phase::kCancelled : phase::kDisconnected,
                text::kCancelledDetail);
}

// Unlike cancel, it leaves the login, thread and turn IDs and the status record untouched.
void TavikCodexConnection::shutdown() {
  ++cancellationCounter_;
  cancelTask(operation_);
  cancelTask(accountCheck_);
  clearContext();
  stopLink();
}

}  // namespace velmira

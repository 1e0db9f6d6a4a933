#include "companion_client/desktop_ai.h"

#include <unistd.h>

#include <system_error>

#include "common/companion_actions.h"
#include "common/desktop_error.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/uuid.h"

namespace velmira {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kExplicitDisconnectDetail = "已断开 ChatGPT。项目资料仍保存在本机。";
constexpr std::string_view kNoCompanionDetail = "使用 AI 功能需要连接你自己的 ChatGPT 账号。";
constexpr std::string_view kRequestTooLarge = "The AI request is too large.";
constexpr std::string_view kTimedOut = "AI connection timed out.";
constexpr std::string_view kConnectionFailed = "AI connection failed.";
constexpr std::string_view kProcessClosed = "AI process closed.";

json explicitDisconnectAnswer() {
  return {{"phase", "disconnected"},
          {"authenticated", false},
          {"explicitlyDisconnected", true},
          {"detail", kExplicitDisconnectDetail}};
}

json noCompanionAnswer() {
  return {{"phase", "disconnected"}, {"authenticated", false}, {"detail", kNoCompanionDetail}};
}

// `what` failed, with the system's errno when it gave one.
std::string withCause(std::string what, int error) {
  if (error != 0) what += ": " + std::generic_category().message(error);
  return what;
}

bool startsCompanion(const std::string& action) {
  return action == "status" || action == "connect" || action == "disconnect";
}

// The private folder rule as the companion's folders need it: made 0700 without parents when
// missing, never repaired; a check that fails is the default error.
void privateDirectory(const fs::path& folder) {
  try {
    ensurePrivateFolder(folder, {.create = true, .createParents = false});
  } catch (const PrivateFolderError& error) {
    throw DesktopError::failure(std::string("companion folder is not private: ") + error.what());
  }
}

// The data folder exactly as the companion derives it (one shared function), its XDG parent
// made first. A relative home is refused here, before anything is made.
fs::path preparedDataFolder(const BundleInfoFile& info) {
  try {
    prepareDataFolderParent(info);
    return resolvedDataFolder(info);
  } catch (const DataFolderError& error) {
    throw DesktopError(ErrorName::OperationError, error.what());
  }
}

}  // namespace

DesktopAI::DesktopAI(MainQueue& queue, UserDefaults& defaults, BundleInfoFile info,
                     fs::path resources)
    : queue_(queue),
      defaults_(defaults),
      info_(std::move(info)),
      resources_(std::move(resources)) {}

DesktopAI::~DesktopAI() {
  anchor_.release();
  auto waiting = link_ ? link_->takeCalls() : std::vector<OneShot<json>>{};
  link_.reset();
  for (auto& waiter : waiting) waiter.fail(DesktopError(ErrorName::OperationError, kProcessClosed));
  auto stopping = std::move(stopping_);
  for (auto& waiter : stopping) waiter.resume(Unit{});
}

bool DesktopAI::explicitlyDisconnected() const {
  const auto value = defaults_.get(std::string(kDisconnectedKey));
  return value && value->is_boolean() && value->get<bool>();
}

void DesktopAI::setExplicitlyDisconnected(bool value) {
  defaults_.set(std::string(kDisconnectedKey), value);
}

Task<json> DesktopAI::call(std::string action, json payload) {
  if (!isCompanionAction(action)) throw DesktopError(ErrorName::NotAllowedError);
  if (action == "disconnect") {
    ++connectionGeneration_;
    setExplicitlyDisconnected(true);
    reconnecting_ = false;
  } else if (action == "connect") {
    ++connectionGeneration_;
    reconnecting_ = true;
  }
  if (explicitlyDisconnected() && !reconnecting_ && action != "disconnect")
    co_return explicitDisconnectAnswer();
  const std::uint64_t generation = connectionGeneration_;

  if (link_ && !link_->inputOpen()) co_await stop();
  if (startsCompanion(action) && !link_) start();
  if (!link_ || !link_->inputOpen()) co_return noCompanionAnswer();

  const std::string id = Uuid::random().string();
  std::string line = jsonCompact(json{{"id", id}, {"action", action}, {"payload", payload}});
  if (line.size() > kMaximumRequestBytes)
    throw DesktopError(ErrorName::QuotaExceededError, kRequestTooLarge);

  auto sent =
      link_->call(id, std::move(line), action == "disconnect" ? kDisconnectTimeout : kReplyTimeout,
                  std::make_exception_ptr(DesktopError(ErrorName::TimeoutError, kTimedOut)));
  if (!sent) {
    const int error = link_->inputError();
    endInput();
    throw DesktopError::failure(withCause("companion input is closed", error));
  }
  const OneShot<json> waiter = *sent;
  json snapshot = co_await waiter;

  if (connectionGeneration_ == generation && reconnecting_ &&
      jsonMember<bool>(snapshot, "authenticated") == true) {
    setExplicitlyDisconnected(false);
    reconnecting_ = false;
  }
  const bool disconnected = explicitlyDisconnected();
  snapshot["explicitlyDisconnected"] = disconnected;
  if (disconnected && !reconnecting_) snapshot["authenticated"] = false;
  co_return snapshot;
}

void DesktopAI::start() {
  const fs::path data = preparedDataFolder(info_);
  const std::string session = "session-" + Uuid::random().string();
  const fs::path ai = data / "AI";
  const fs::path nativeSessions = ai / "native-sessions";
  const fs::path ownerSessions = ai / "owner-sessions";
  const fs::path ownerSession = ownerSessions / session;
  for (const auto& folder : {data, ai, nativeSessions, ownerSessions}) privateDirectory(folder);
  // The new owner folder is ours to remove again if the companion never logs into it.
  ownerSession_ = ownerSession;
  try {
    privateDirectory(ownerSession);
    spawnCompanion(ai, nativeSessions / session, ownerSession);
  } catch (...) {
    removeEmptyOwnerSession();
    throw;
  }
}

void DesktopAI::spawnCompanion(const fs::path& ai, const fs::path& nativeSession,
                               const fs::path& ownerSession) {
  const fs::path companionFolder = canonicalisePath(resources_ / "AI");
  ChildOptions options;
  options.executable = companionFolder / "velmira-ai-stdio";
  options.arguments = {"--session-root",   nativeSession.string(),
                       "--helper",         (companionFolder / "velmira-creation-context").string(),
                       "--account-home",   (ai / "account").string(),
                       "--lifecycle-file", (ownerSession / "native.jsonl").string()};
  options.errorOutput = ErrorOutput::discard;

  auto link = makeLink();
  link->launch(std::move(options));
  link_ = std::move(link);
}

std::shared_ptr<JsonLineChild> DesktopAI::makeLink() {
  JsonLineHandlers handlers;
  handlers.settle = [](json& reply) -> json {
    if (jsonMember<bool>(reply, "ok") == true && jsonMember<json::object_t>(reply, "snapshot"))
      return std::move(reply["snapshot"]);
    const std::string* message = jsonMember<std::string>(reply, "message");
    throw DesktopError(ErrorName::OperationError,
                       message ? *message : std::string(kConnectionFailed));
  };
  const auto alive = anchor_.weak();
  // A line that names no request, or output over the cap, ends the link.
  handlers.unreadable = [this, alive] {
    if (lockAnchor(alive)) endInput();
  };
  handlers.inputFailed = [this, alive](int error) {
    if (lockAnchor(alive)) writeFailed(error);
  };
  handlers.outputEnded = [this, alive](int) {
    if (lockAnchor(alive)) endInput();
  };
  handlers.exited = [this, alive](const ExitStatus&) {
    if (lockAnchor(alive)) finish();
  };
  return JsonLineChild::create(queue_,
                               {.outputCap = kMaximumReplyBytes,
                                .capRule = LineCap::afterSplitting,
                                .encode = jsonCompact,
                                .ids = JsonLineProtocol::IdKind::string,
                                // Nothing a waiter does then re-enters the reading.
                                .resume = JsonLineProtocol::Resume::afterChunk,
                                .unreadableAtNonObject = true,
                                .unreadableWithoutID = true},
                               std::move(handlers));
}

// A line that was queued and never reached the pipe whole cannot be answered: its caller fails
// now, as when the write fails at once. Callers whose lines went through whole wait as before,
// for the companion's end or their time-out.
void DesktopAI::writeFailed(int error) {
  auto unsent = link_ ? link_->takeUnsentCalls() : std::vector<OneShot<json>>{};
  endInput();
  for (auto& waiter : unsent)
    waiter.fail(DesktopError::failure(
        withCause("companion input closed before the request was sent", error)));
}

void DesktopAI::removeEmptyOwnerSession() {
  // Only an empty folder goes: a companion that started always leaves its lifecycle log.
  if (!ownerSession_.empty()) ::rmdir(ownerSession_.c_str());
  ownerSession_.clear();
}

void DesktopAI::endInput() {
  if (!link_) return;
  link_->closeInput();
  // Output is still read, and dropped, until the companion exits: a reply in flight must not
  // fill the pipe and keep the companion from reaching the end of its input.
  link_->discardOutput();
}

void DesktopAI::finish() {
  auto waiting = link_ ? link_->takeCalls() : std::vector<OneShot<json>>{};
  link_.reset();
  removeEmptyOwnerSession();
  auto stopping = std::move(stopping_);
  stopping_.clear();
  for (auto& waiter : waiting) waiter.fail(DesktopError(ErrorName::OperationError, kProcessClosed));
  for (auto& waiter : stopping) waiter.resume(Unit{});
}

Task<void> DesktopAI::stop() {
  if (!link_) co_return;
  endInput();
  OneShot<Unit> exited;
  stopping_.push_back(exited);
  co_await exited;
}

Task<bool> DesktopAI::hasRunningTask() {
  if (!link_) co_return false;
  try {
    const json snapshot = co_await call("status", json::object());
    const std::string* phase = jsonMember<std::string>(snapshot, "phase");
    co_return phase&&* phase == "running";
  } catch (...) {
    co_return true;
  }
}

}  // namespace velmira

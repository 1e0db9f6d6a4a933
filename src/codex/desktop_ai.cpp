/*
 * Runs the AI companion, a child process found under the resources' AI folder, and talks to it in
 * one-line JSON requests on its standard input. Each request carries a random id, and the JSON
 * reply with the same id on its standard output settles it. call() checks the action and the
 * explicit-disconnect flag kept in user defaults, starts the companion for status, connect or
 * disconnect, writes the line and waits for ingest() or a timer to settle its waiter. A launch
 * counter and a weak anchor make callbacks from an older child or a destroyed object do nothing.
 * When the child exits, finish() fails every pending call and resumes every stop() that waits for
 * that exit.
 */
#include "codex/desktop_ai.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "common/desktop_error.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/uuid.h"

namespace velmira {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Every action call() accepts; any other name is refused with NotAllowedError before any state
// changes.
constexpr std::array<std::string_view, 6> kActions = {"status", "connect",    "generate",
                                                      "cancel", "disconnect", "acknowledge"};
constexpr std::string_view kExplicitDisconnectDetail = "已断开 ChatGPT。项目资料仍保存在本机。";
constexpr std::string_view kNoCompanionDetail = "使用 AI 功能需要连接你自己的 ChatGPT 账号。";
constexpr std::string_view kRequestTooLarge = "The AI request is too large.";
constexpr std::string_view kTimedOut = "AI connection timed out.";
constexpr std::string_view kConnectionFailed = "AI connection failed.";
constexpr std::string_view kProcessClosed = "AI process closed.";

// Canned answer given while the user has disconnected and no connect is under way, without any
// companion being asked.
json explicitDisconnectAnswer() {
  return {{"phase", "disconnected"},
          {"authenticated", false},
          {"explicitlyDisconnected", true},
          {"detail", kExplicitDisconnectDetail}};
}

// Answer when no companion input is open, for example when generate, cancel or acknowledge arrive
// and no companion runs.
json noCompanionAnswer() {
  return {{"phase", "disconnected"}, {"authenticated", false}, {"detail", kNoCompanionDetail}};
}

// Only these actions may launch a companion; the others are answered only by one that already
// runs.
bool startsCompanion(const std::string& action) {
  return action == "status" || action == "connect" || action == "disconnect";
}

// The private folder rule as the companion's folders need it: made 0700 without parents when
// missing, never repaired; a check that fails is the default error.
void privateDirectory(const fs::path& folder) {
  try {
    ensurePrivateFolder(folder, {.create = true, .createParents = false});
  } catch (const PrivateFolderError&) {
    throw DesktopError::failure("companion folder is not private");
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

// The anchor is released first, so any timer or pipe callback still queued finds the object gone
// and returns. The maps are moved out before waiters run, so nothing they do reaches this object's
// containers.
DesktopAI::~DesktopAI() {
  anchor_.release();
  input_.reset();
  output_.reset();
  if (process_) process_->setExitHandler({});
  auto waiting = std::move(pending_);
  for (auto& [id, waiter] : waiting)
    waiter.fail(DesktopError(ErrorName::OperationError, kProcessClosed));
  auto stopping = std::move(stopping_);
  for (auto& waiter : stopping) waiter.resume(Unit{});
}

// Only a stored boolean true counts; a missing or non-boolean value reads as not disconnected.
bool DesktopAI::explicitlyDisconnected() const {
  const auto value = defaults_.get(std::string(kDisconnectedKey));
  return value && value->is_boolean() && value->get<bool>();
}

void DesktopAI::setExplicitlyDisconnected(bool value) {
  defaults_.set(std::string(kDisconnectedKey), value);
}

Task<json> DesktopAI::call(std::string action, json payload) {
  if (std::find(kActions.begin(), kActions.end(), action) == kActions.end())
    throw DesktopError(ErrorName::NotAllowedError);
  // Both connect and disconnect bump the generation, so a reply to an earlier connect can no
  // longer clear the flag in the check after the await.
  if (action == "disconnect") {
    ++connectionGeneration_;
    setExplicitlyDisconnected(true);
    reconnecting_ = false;
  } else if (action == "connect") {
    ++connectionGeneration_;
    reconnecting_ = true;
  }
  // A disconnect always goes through, because the flag was just set to true above; other actions
  // get the canned answer unless a connect is pending.
  if (explicitlyDisconnected() && !reconnecting_ && action != "disconnect")
    co_return explicitDisconnectAnswer();
  const std::uint64_t generation = connectionGeneration_;

  // A child whose input was closed, after a write failure or bad output, is waited for until it
  // exits, so that a fresh one can be started.
  if (process_ && !input_) co_await stop();
  if (startsCompanion(action) && !process_) start();
  if (!input_) co_return noCompanionAnswer();

  const std::string id = Uuid::random().string();
  std::string line = jsonCompact(json{{"id", id}, {"action", action}, {"payload", payload}});
  // The limit applies to the JSON text alone; the newline is added after the check.
  if (line.size() > kMaximumRequestBytes)
    throw DesktopError(ErrorName::QuotaExceededError, kRequestTooLarge);
  line.push_back('\n');

  OneShot<json> waiter;
  pending_.emplace(id, waiter);
  const std::size_t lineBytes = line.size();
  // A write refused at once fails only this call, and input is closed so the next call waits for
  // the child to exit and starts a new one.
  if (!input_->write(std::move(line))) {
    pending_.erase(id);
    endInput();
    throw DesktopError::failure("companion input is closed");
  }
  // acceptedBytes_ is the running end offset of all lines accepted for this child. Lines whose end
  // the pipe has fully written are dropped from queuedLines_. For example, if lines of 100 and 50
  // bytes were accepted and 120 bytes written, the entry ending at 100 goes, and the entry ending
  // at 150 is kept for writeFailed().
  acceptedBytes_ += lineBytes;
  std::erase_if(queuedLines_, [written = input_->writtenBytes()](const auto& entry) {
    return entry.second <= written;
  });
  if (input_->queuedBytes() > 0) queuedLines_.emplace_back(id, acceptedBytes_);
  const auto alive = anchor_.weak();
  // On time-out the timer removes the id itself, so a late reply finds no pending entry and is
  // skipped.
  const auto timer = queue_.after(action == "disconnect" ? kDisconnectTimeout : kReplyTimeout,
                                  [this, alive, id, waiter]() mutable {
                                    if (!lockAnchor(alive)) return;
                                    auto it = pending_.find(id);
                                    if (it == pending_.end()) return;
                                    pending_.erase(it);
                                    waiter.fail(DesktopError(ErrorName::TimeoutError, kTimedOut));
                                  });
  json snapshot;
  try {
    snapshot = co_await waiter;
  } catch (...) {
    // The waiter can fail because the object is being destroyed, so the timer is only cancelled
    // while the anchor still holds.
    if (lockAnchor(alive)) queue_.cancel(timer);
    throw;
  }
  queue_.cancel(timer);

  // The flag is cleared only by an authenticated reply to the latest connect or disconnect
  // sequence, and only while reconnecting.
  if (connectionGeneration_ == generation && reconnecting_ && snapshot.contains("authenticated") &&
      snapshot["authenticated"] == true) {
    setExplicitlyDisconnected(false);
    reconnecting_ = false;
  }
  const bool disconnected = explicitlyDisconnected();
  snapshot["explicitlyDisconnected"] = disconnected;
  // While disconnected, the caller is told not authenticated, whatever the companion reported.
  if (disconnected && !reconnecting_) snapshot["authenticated"] = false;
  co_return snapshot;
}

void DesktopAI::start() {
  // Folders are made outermost first, none with parents, each checked private. Every launch gets
  // its own random session name under both native-sessions and owner-sessions.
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

  // Each launch gets a new number. The exit, write-failure, output and end-of-output callbacks act
  // only while it is still the latest launch.
  const std::uint64_t launch = ++launch_;
  const auto alive = anchor_.weak();
  auto process =
      ChildProcess::spawn(queue_, std::move(options), [this, alive, launch](const ExitStatus&) {
        if (lockAnchor(alive) && launch == launch_) finish();
      });
  process_ = std::move(process);
  // The byte offsets restart at zero with the new writer, whose written count also starts anew.
  acceptedBytes_ = 0;
  queuedLines_.clear();
  input_ = std::make_unique<PipeWriter>(queue_, process_->takeInput(), [this, alive, launch](int) {
    if (lockAnchor(alive) && launch == launch_) writeFailed();
  });
  output_ = std::make_unique<PipeReader>(
      queue_, process_->takeOutput(),
      [this, alive, launch](std::string_view chunk) {
        if (lockAnchor(alive) && launch == launch_) ingest(chunk);
      },
      [this, alive, launch](int) {
        if (lockAnchor(alive) && launch == launch_) endInput();
      });
}

void DesktopAI::ingest(std::string_view chunk) {
  // Waiters resume after the pass over the buffer, so that nothing they do re-enters it.
  std::vector<std::pair<OneShot<json>, json>> answered;
  std::vector<OneShot<json>> failed;
  std::vector<std::string> failureMessages;
  const auto result = buffer_.feed(chunk, [&](std::string_view line) {
    auto reply = parseJsonObject(line);
    // A line that is not an object with a string id is refused. A reply whose id is no longer
    // pending, such as one that already timed out, is skipped.
    if (!reply || !reply->contains("id") || !(*reply)["id"].is_string()) return false;
    auto it = pending_.find((*reply)["id"].get<std::string>());
    if (it == pending_.end()) return true;
    OneShot<json> waiter = it->second;
    pending_.erase(it);
    const auto snapshot = reply->find("snapshot");
    // Success needs "ok" exactly true and an object "snapshot". Anything else fails the caller
    // with the companion's string "message", or with the default text.
    if (reply->value("ok", json()) == true && snapshot != reply->end() && snapshot->is_object()) {
      answered.emplace_back(waiter, *snapshot);
    } else {
      const auto message = reply->find("message");
      failed.push_back(waiter);
      failureMessages.push_back(message != reply->end() && message->is_string()
                                    ? message->get<std::string>()
                                    : std::string(kConnectionFailed));
    }
    return true;
  });
  // Any result other than ok closes input. The child is then left to exit, and the next call waits
  // for that exit.
  if (result != LineBuffer::Result::ok) endInput();
  for (auto& [waiter, snapshot] : answered) waiter.resume(std::move(snapshot));
  for (std::size_t i = 0; i < failed.size(); ++i)
    failed[i].fail(DesktopError(ErrorName::OperationError, failureMessages[i]));
}

// A line that was queued and never reached the pipe whole cannot be answered: its caller fails
// now, as when the write fails at once. Callers whose lines went through whole wait as before,
// for the companion's end or their time-out.
void DesktopAI::writeFailed() {
  // With no writer, nothing counts as written, so every queued line's caller fails.
  const std::uint64_t written = input_ ? input_->writtenBytes() : 0;
  std::vector<OneShot<json>> unsent;
  for (const auto& [id, end] : queuedLines_) {
    if (end <= written) continue;
    const auto it = pending_.find(id);
    if (it == pending_.end()) continue;
    unsent.push_back(it->second);
    pending_.erase(it);
  }
  queuedLines_.clear();
  endInput();
  for (auto& waiter : unsent)
    waiter.fail(DesktopError::failure("companion input closed before the request was sent"));
}

void DesktopAI::removeEmptyOwnerSession() {
  // Only an empty folder goes: a companion that started always leaves its lifecycle log.
  if (!ownerSession_.empty()) ::rmdir(ownerSession_.c_str());
  ownerSession_.clear();
}

void DesktopAI::endInput() {
  input_.reset();
  // Output is still read, and dropped, until the companion exits: a reply in flight must not
  // fill the pipe and keep the companion from reaching the end of its input.
  if (output_) output_->setChunkHandler([](std::string_view) {});
}

void DesktopAI::finish() {
  endInput();
  output_.reset();
  process_.reset();
  removeEmptyOwnerSession();
  buffer_.clear();
  auto waiting = std::move(pending_);
  // The moved-from containers are cleared so they are certainly empty before any waiter runs and
  // may call back in.
  pending_.clear();
  auto stopping = std::move(stopping_);
  stopping_.clear();
  for (auto& [id, waiter] : waiting)
    waiter.fail(DesktopError(ErrorName::OperationError, kProcessClosed));
  for (auto& waiter : stopping) waiter.resume(Unit{});
}

Task<void> DesktopAI::stop() {
  // Without a process there is no exit to wait for. Otherwise finish() or the destructor resumes
  // the waiter.
  if (!process_) co_return;
  endInput();
  OneShot<Unit> exited;
  stopping_.push_back(exited);
  co_await exited;
}

Task<bool> DesktopAI::hasRunningTask() {
  // No process means no running task, and no companion is started just to ask.
  if (!process_) co_return false;
  try {
    const json snapshot = co_await call("status", json::object());
    co_return snapshot.value("phase", json()) == "running";
  } catch (...) {
    co_return true;
  }
}

}  // namespace velmira

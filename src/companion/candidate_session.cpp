/*
 * Serves one candidate session over a pair of pipes. Input is split into lines, each line is
 * checked as a JSON request with a UUID id and a known action, and a reply carrying the engine's
 * snapshot is written to output. A weak anchor guards every callback and coroutine, so work that
 * outlives the session does nothing. A disconnect starts a single shared logout whose result every
 * waiter receives. stop() runs the stop sequence once: it awaits that logout or records the
 * retained login, shuts the engine down, drains the lifecycle's children, writes cleanup.json,
 * logs native_exit and wakes serve().
 */
#include "companion/candidate_session.h"

#include <vector>

#include "common/companion_actions.h"
#include "common/creation_error.h"
#include "common/json.h"
#include "common/small_file.h"
#include "common/uuid.h"
#include "companion/candidate_lifecycle.h"
#include "companion/companion_texts.h"

namespace velmira {
namespace {

using json = nlohmann::json;

// The session's defaults live under this prefix followed by the session ID's upper-case text.
constexpr const char* kSuitePrefix = "app.velmira.ai-candidate.";
using namespace companion_text;
constexpr const char* kTransport = "managed-stdio";
constexpr const char* kCleanupFile = "cleanup.json";

// The id lets the application match the refusal to its request.
json refusal(const std::string& id, std::string_view message) {
  return {{"id", id}, {"ok", false}, {"code", kRejectedCode}, {"message", std::string(message)}};
}

// Cleanup record of a session that stopped without a logout: the account stays signed in.
json retainedLogin() {
  return {{"logoutConfirmed", false},
          {"logoutAttempted", false},
          {"loginRetained", true},
          {"credentialsMayRemain", true},
          {"reason", "login-retained"}};
}

}  // namespace

std::optional<json> SessionDefaults::get(const std::string& key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void SessionDefaults::set(const std::string& key, const json& value) { values_[key] = value; }

void SessionDefaults::remove(const std::string& key) { values_.erase(key); }

// A logout shared by every caller that awaits it while it runs, and its result afterwards.
struct CandidateSession::Logout {
  bool done = false;
  json result;
  // Each waiter is resumed once, with the result, when the logout finishes.
  std::vector<OneShot<json>> waiters;
};

CandidateSession::CandidateSession(CandidateSettings settings, MainQueue& queue,
                                   CandidateLifecycle& lifecycle,
                                   const CompanionEngineFactory& makeEngine, UniqueFd input,
                                   UniqueFd output)
    : settings_(std::move(settings)),
      queue_(queue),
      lifecycle_(lifecycle),
      input_(std::move(input)),
      output_(queue, std::move(output),
              [this, alive = anchor_.weak()](int) {
                // A failed output stops the session, unless the session is already gone.
                if (lockAnchor(alive)) stop();
              }),
      lines_(kMaximumBufferedBytes, LineCap::afterSplitting),
      defaults_(kSuitePrefix + settings_.sessionID.string()),
      modelPolicy_(settings_.modelPolicy) {
  const auto alive = anchor_.weak();
  engine_ = makeEngine(CompanionEngineContext{
      queue_,
      settings_.root,
      settings_.helper,
      settings_.accountHome,
      defaults_,
      [this, alive](const std::string& url) {
        // A login URL reported after the session is gone is refused with false.
        if (!lockAnchor(alive)) return false;
        loginURL_ = url;
        return true;
      },
      lifecycle_,
  });
}

// Released first, so callbacks arriving while the members are torn down find no owner.
CandidateSession::~CandidateSession() { anchor_.release(); }

Task<void> CandidateSession::serve() {
  // A session already stopping starts no reader and only waits for its stop sequence to resume
  // done.
  if (stopped_) co_return;
  OneShot<Unit> done;
  completion_ = done;
  if (!stopping_ && input_) {
    const auto alive = anchor_.weak();
    reader_ = std::make_unique<PipeReader>(
        queue_, std::move(input_),
        [this, alive](std::string_view chunk) {
          if (lockAnchor(alive)) receive(chunk);
        },
        // A broken input ends the session like its end.
        [this, alive](int) {
          if (lockAnchor(alive)) receive({});
        });
  }
  co_await done;
}

void CandidateSession::finishOutput() { output_.closeWhenDrained(); }

bool CandidateSession::outputOpen() const { return output_.isOpen(); }

void CandidateSession::receive(std::string_view chunk) {
  // Chunks arriving after a stop has begun are dropped; an empty chunk (end of input or read
  // error) starts the stop.
  if (stopping_ || stopped_) return;
  if (chunk.empty()) {
    stop();
    return;
  }
  // Lines are split before the cap applies, so a maximal request whose chunk also carries the
  // start of the next one is served; only what waits for its line feed can overflow.
  const auto result = lines_.feed(chunk, [this](std::string_view line) {
    handle(line);
    // Returning false ends the pass once the session has fully stopped.
    return !stopped_;
  });
  // A partial line over kMaximumBufferedBytes stops the session.
  if (result == LineBuffer::Result::overCap) stop();
}

void CandidateSession::handle(std::string_view line) {
  const auto request = parseJsonObject(line);
  // Malformed or unknown requests get no reply at all.
  if (!request) return;
  for (const auto& [key, value] : request->items()) {
    // Any key other than id, action and payload makes the whole request ignored.
    if (key != "id" && key != "action" && key != "payload") return;
  }
  const std::string* id = jsonMember<std::string>(*request, "id");
  if (!id || !isUuid(*id)) return;
  const std::string* action = jsonMember<std::string>(*request, "action");
  if (!action || !isCompanionAction(*action)) return;
  const std::string idText = *id;
  // A repeated id is ignored. Only the latest kRememberedIDs ids are kept, oldest dropped first,
  // so an id that has fallen out is accepted again.
  if (seenIDs_.count(idText)) return;
  seenIDs_.insert(idText);
  idOrder_.push_back(idText);
  if (idOrder_.size() > kRememberedIDs) {
    seenIDs_.erase(idOrder_.front());
    idOrder_.pop_front();
  }
  // A payload that is absent or not an object is served as an empty object.
  const json* payload = jsonMember<json::object_t>(*request, "payload");
  reply(idText, *action, payload ? *payload : json::object(), line.size());
}

void CandidateSession::reply(const std::string& id, const std::string& action, const json& payload,
                             std::size_t frameBytes) {
  try {
    if (action == "status") {
      engine_->refreshStatus();
    } else if (action == "connect") {
      // Connect drops any earlier logout, so a later disconnect runs a new one.
      logoutOperation_.reset();
      loginURL_.reset();
      engine_->connect();
    } else if (action == "generate") {
      // A reservation the model policy refuses throws before the engine is asked to generate.
      modelPolicy_.reserve(payload, frameBytes);
      engine_->generate(payload);
      loginURL_.reset();
    } else if (action == "cancel") {
      engine_->cancel();
      loginURL_.reset();
    } else if (action == "disconnect") {
      loginURL_.reset();
      // Disconnect replies later, after the logout, so nothing is sent here.
      spawn(replyAfterLogout(id, anchor_.weak()));
      return;
    } else if (action == "acknowledge") {
      const std::string* requestId = jsonMember<std::string>(payload, "requestId");
      if (!requestId) throw CreationError(kInvalidRequestID);
      engine_->acknowledge(*requestId);
    }
  } catch (const CreationError& error) {
    send(refusal(id, error.message()));
    return;
  } catch (...) {
    send(refusal(id, kActionRejected));
    return;
  }
  send({{"id", id}, {"ok", true}, {"snapshot", statusObject()}});
}

json CandidateSession::statusObject() const {
  json status = engine_->snapshot();
  status["transport"] = kTransport;
  const auto phase = status.value("phase", std::string());
  // The authorization URL is shown only while waiting for login and after one was reported.
  if (phase == "waiting-login" && loginURL_) status["authorizationUrl"] = *loginURL_;
  const auto result = status.find("result");
  // A completed result the policy does not accept is reported as a failure with no result.
  if (phase == "completed" && result != status.end() && !result->is_null() &&
      !CompanionModelPolicy::acceptsResult(*result)) {
    status["phase"] = "failed";
    status["result"] = nullptr;
    status["detail"] = kResultTooLargeDetail;
    status["code"] = kResultTooLargeCode;
  }
  return status;
}

void CandidateSession::send(const json& reply) {
  // A reply that cannot be written now or later (the application has gone) stops the session.
  if (!output_.write(jsonCompact(reply) + "\n")) stop();
}

Task<json> CandidateSession::logout() {
  // The first caller logs cleanup_start and starts the one logout; later callers join it.
  if (!logoutOperation_) {
    cleanupStarted_ = lifecycle_.event("cleanup_start", {{"reason", "native-logout"}});
    logoutOperation_ = std::make_shared<Logout>();
    spawn(runLogout(logoutOperation_, anchor_.weak()));
  }
  const auto operation = logoutOperation_;
  // Once the logout has finished, its stored result is answered at once.
  if (operation->done) co_return operation->result;
  OneShot<json> waiter;
  operation->waiters.push_back(waiter);
  co_return co_await waiter;
}

Task<void> CandidateSession::runLogout(std::shared_ptr<Logout> operation,
                                       WeakOwner<CandidateSession> alive) {
  engine_->disconnect();
  const auto deadline = queue_.now() + kLogoutLimit;
  bool confirmed = false;
  // Polls every kLogoutPoll until the engine reports disconnected and not authenticated, reports
  // failed, kLogoutLimit passes, or the session is gone.
  while (queue_.now() <= deadline) {
    const json status = engine_->snapshot();
    const auto phase = status.value("phase", std::string());
    // A missing authenticated field counts as still authenticated, so it does not confirm the
    // logout.
    if (phase == "disconnected" && status.value("authenticated", true) == false) {
      confirmed = true;
      break;
    }
    if (phase == "failed") break;
    co_await sleepFor(queue_, kLogoutPoll);
    if (!lockAnchor(alive)) break;
  }
  json result = {{"logoutConfirmed", confirmed},
                 {"credentialsMayRemain", !confirmed},
                 {"reason", confirmed ? "official-account-logout-completed"
                                      : "official-account-logout-unconfirmed"}};
  // Only a live session logs logout_done and adds it and cleanup_start to the result.
  if (lockAnchor(alive)) result = finishLogout(std::move(result));
  operation->done = true;
  operation->result = result;
  // Waiters of a session that is gone wake to do nothing.
  auto waiters = std::move(operation->waiters);
  for (auto& waiter : waiters) waiter.resume(result);
}

json CandidateSession::finishLogout(json result) {
  if (cleanupStarted_) result["cleanupStarted"] = *cleanupStarted_;
  result["logoutDone"] = lifecycle_.event(
      "logout_done", {{"confirmed", result.value("logoutConfirmed", false)},
                      {"credentialsMayRemain", result.value("credentialsMayRemain", true)}});
  return result;
}

Task<void> CandidateSession::replyAfterLogout(std::string id, WeakOwner<CandidateSession> alive) {
  json cleanup = co_await logout();
  // The reply is dropped when the session went away during the logout.
  if (!lockAnchor(alive)) co_return;
  json status = engine_->snapshot();
  status["cleanup"] = std::move(cleanup);
  send({{"id", id}, {"ok", true}, {"snapshot", std::move(status)}});
}

void CandidateSession::stop() {
  // Only the first call stops the reader and starts the sequence.
  if (stopped_ || stopping_) return;
  stopping_ = true;
  if (reader_) reader_->stop();
  spawn(stopSequence(anchor_.weak()));
}

Task<void> CandidateSession::stopSequence(WeakOwner<CandidateSession> alive) {
  json result;
  // A logout already started is awaited and its result becomes the cleanup record; otherwise the
  // retained login is logged and recorded.
  if (logoutOperation_) {
    result = co_await logout();
    if (!lockAnchor(alive)) co_return;
  } else {
    lifecycle_.event("login_retained",
                     {{"credentialsMayRemain", true}, {"reason", "login-retained"}});
    result = retainedLogin();
  }
  // The engine is shut down before the drain waits for the children it launched.
  engine_->shutdown();
  co_await lifecycle_.drain(queue_);
  if (!lockAnchor(alive)) co_return;
  loginURL_.reset();
  // The buffer is emptied later: this may run inside a pass over it.
  queue_.post([this, alive] {
    if (lockAnchor(alive)) lines_.clear();
  });
  seenIDs_.clear();
  idOrder_.clear();
  try {
    // cleanup.json in the session root gets the logout or retained-login record with sorted keys
    // and escaped slashes.
    replaceFile(settings_.root / kCleanupFile, jsonSortedEscapingSlash(result));
  } catch (...) {
    // A cleanup record that cannot be written is skipped; the log still gets "native_exit".
  }
  lifecycle_.event("native_exit");
  // Set only after native_exit, so serve() wakes only once everything is recorded.
  stopped_ = true;
  if (completion_) {
    // Moved out and reset before resuming, so the resumed serve() cannot find it again.
    auto completion = std::move(*completion_);
    completion_.reset();
    completion.resume(Unit{});
  }
}

}  // namespace velmira

// The server side of the companion protocol: one JSON request per line on standard input, one
// reply line with sorted keys on standard output for every accepted request. Malformed,
// unknown and repeated requests get no reply at all. The session owns the engine, admits
// generations through its model policy, and runs the orderly stop: an optional sign-out, the
// end of the Codex child, the reaping of every started process and "cleanup.json".
//
// Main thread only.
#pragma once

#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/main_queue.h"
#include "common/pipe_io.h"
#include "common/task.h"
#include "common/unique_fd.h"
#include "common/weak_anchor.h"
#include "companion/candidate_settings.h"
#include "companion/companion_engine.h"
#include "platform/user_defaults.h"

namespace velmira {

class CandidateLifecycle;

// The per-session user-defaults suite, kept in memory: it is emptied at every session start
// anyway and nothing reads it after the session.
class SessionDefaults final : public UserDefaults {
 public:
  explicit SessionDefaults(std::string suite) : suite_(std::move(suite)) {}
  const std::string& suite() const { return suite_; }
  std::optional<nlohmann::json> get(const std::string& key) const override;
  void set(const std::string& key, const nlohmann::json& value) override;
  void remove(const std::string& key) override;

 private:
  std::string suite_;
  nlohmann::json values_ = nlohmann::json::object();
};

class CandidateSession {
 public:
  static constexpr std::size_t kMaximumBufferedBytes = 1048576;
  static constexpr std::size_t kRememberedIDs = 256;
  static constexpr Duration kLogoutLimit = std::chrono::seconds(45);
  static constexpr Duration kLogoutPoll = std::chrono::milliseconds(100);

  // `input` and `output`: the protocol's descriptors (standard input and output in the
  // program), taken and made non-blocking; replies wait in a queue while the application is
  // slow to read, so no write blocks the main thread. Creating the session creates the engine,
  // which starts nothing.
  CandidateSession(CandidateSettings settings, MainQueue& queue, CandidateLifecycle& lifecycle,
                   const CompanionEngineFactory& makeEngine, UniqueFd input, UniqueFd output);
  ~CandidateSession();
  CandidateSession(const CandidateSession&) = delete;
  CandidateSession& operator=(const CandidateSession&) = delete;

  // Reads the input until the stop sequence has finished.
  Task<void> serve();
  // After serve(): closes the output once every reply has been written. outputOpen() turns
  // false then, or when the application has gone.
  void finishOutput();
  bool outputOpen() const;

  // One chunk of input as the reader delivers it; empty means end of input.
  void receive(std::string_view chunk);
  // One request line, without its line feed.
  void handle(std::string_view line);

  bool stopping() const { return stopping_; }
  bool stopped() const { return stopped_; }
  const SessionDefaults& defaults() const { return defaults_; }
  CompanionEngine& engine() { return *engine_; }

 private:
  struct Logout;

  void send(const nlohmann::json& reply);
  void reply(const std::string& id, const std::string& action, const nlohmann::json& payload,
             std::size_t frameBytes);
  nlohmann::json statusObject() const;
  Task<nlohmann::json> logout();
  Task<void> runLogout(std::shared_ptr<Logout> logout, WeakOwner<CandidateSession> alive);
  nlohmann::json finishLogout(nlohmann::json result);
  Task<void> replyAfterLogout(std::string id, WeakOwner<CandidateSession> alive);
  void stop();
  Task<void> stopSequence(WeakOwner<CandidateSession> alive);

  // First: the handlers made below hold it weakly.
  WeakAnchor<CandidateSession> anchor_{this};
  CandidateSettings settings_;
  MainQueue& queue_;
  CandidateLifecycle& lifecycle_;
  UniqueFd input_;
  PipeWriter output_;
  std::unique_ptr<PipeReader> reader_;
  LineBuffer lines_;
  SessionDefaults defaults_;
  std::unique_ptr<CompanionEngine> engine_;
  std::optional<std::string> loginURL_;
  std::optional<OneShot<Unit>> completion_;
  bool stopped_ = false;
  bool stopping_ = false;
  std::shared_ptr<Logout> logoutOperation_;
  std::optional<nlohmann::json> cleanupStarted_;
  CompanionModelPolicy modelPolicy_;
  std::set<std::string> seenIDs_;
  std::deque<std::string> idOrder_;
};

}  // namespace velmira

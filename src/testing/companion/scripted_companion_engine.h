// A companion engine double: a few fixed rules in place of the Codex CLI, so the session and
// the program can be tested without a Codex child. Every call is recorded; the state fields are
// public so a test can put the engine in any phase.
//
// Rules: "connect" waits for a sign-in and hands `loginAddress` to openBrowser; the next
// "status" confirms the account. "generate" throws CreationError(payload "doubleRefusal") when
// that is text, else runs; with a payload "doubleResult" it completes at once with that result.
// "disconnect" signs out after `signOutDelay` (never when none), confirmed or failed by
// `signOutConfirms`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/weak_anchor.h"
#include "companion/companion_engine.h"

namespace velmira::testing {

class ScriptedCompanionEngine final : public CompanionEngine {
 public:
  explicit ScriptedCompanionEngine(const CompanionEngineContext& context);
  ~ScriptedCompanionEngine() override;

  nlohmann::json snapshot() const override;
  void refreshStatus() override;
  void connect() override;
  void generate(const nlohmann::json& payload) override;
  void cancel() override;
  void disconnect() override;
  void acknowledge(const std::string& requestId) override;
  void shutdown() override;

  // The factory the session and the program take.
  static CompanionEngineFactory factory(ScriptedCompanionEngine** created = nullptr);

  std::string loginAddress = "https://auth.openai.com/oauth/authorize?client_id=velmira";
  std::optional<Duration> signOutDelay = Duration::zero();
  bool signOutConfirms = true;

  std::vector<std::string> calls;
  std::vector<nlohmann::json> generated;
  std::string phase = "disconnected";
  std::string detail = "idle";
  bool authenticated = false;
  nlohmann::json requestId = nullptr;
  nlohmann::json result = nullptr;

 private:
  CompanionEngineContext context_;
  WeakAnchor<ScriptedCompanionEngine> anchor_{this};
  std::uint64_t signOut_ = 0;
};

}  // namespace velmira::testing

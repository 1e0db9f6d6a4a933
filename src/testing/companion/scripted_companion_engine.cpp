/*
 * The engine applies the scripted rules to its public fields. Each call first appends its name to
 * `calls`, then moves `phase` through "disconnected", "waiting-login", "connected", "running",
 * "completed", "cancelled", "failed" and "disconnecting". snapshot() reports those fields beside
 * fixed values. disconnect() schedules its sign-out on the context's queue, and the scheduled
 * callback checks anchor_ before touching the engine. A later disconnect() or shutdown() cancels a
 * sign-out that is still pending.
 */
#include "testing/companion/scripted_companion_engine.h"

#include "common/creation_error.h"

namespace velmira::testing {

ScriptedCompanionEngine::ScriptedCompanionEngine(const CompanionEngineContext& context)
    : context_(context) {}

// Releases the anchor that queued sign-outs check through lockAnchor before using `this`.
ScriptedCompanionEngine::~ScriptedCompanionEngine() { anchor_.release(); }

CompanionEngineFactory ScriptedCompanionEngine::factory(ScriptedCompanionEngine** created) {
  return [created](const CompanionEngineContext& context) {
    auto engine = std::make_unique<ScriptedCompanionEngine>(context);
    // `created` is overwritten on each call, so it points at the most recently built engine.
    if (created) *created = engine.get();
    return engine;
  };
}

nlohmann::json ScriptedCompanionEngine::snapshot() const {
  return {
      {"phase", phase},
      {"detail", detail},
      {"authenticated", authenticated},
      {"account", authenticated ? "user@example.com" : ""},
      {"requestId", requestId},
      {"result", result},
      {"mcpRead", false},
      {"runtimeVersion", "0.154.0"},
      {"contextProvided", false},
      {"inputDelivery", nlohmann::json::object()},
      {"modelFacts", nlohmann::json::object()},
      {"tokenUsage", nlohmann::json::object()},
      {"progress",
       {{"events", nlohmann::json::array()}, {"outputCharacters", 0}, {"lastOutputAt", nullptr}}},
  };
}

void ScriptedCompanionEngine::refreshStatus() {
  calls.push_back("refreshStatus");
  // Only a pending sign-in is confirmed; in any other phase the call is just recorded.
  if (phase == "waiting-login") {
    authenticated = true;
    phase = "connected";
  }
}

void ScriptedCompanionEngine::connect() {
  calls.push_back("connect");
  // A repeated connect while waiting or running changes nothing; when openBrowser refuses the
  // address, the phase ends at "failed".
  if (phase == "waiting-login" || phase == "running") return;
  phase = "waiting-login";
  if (!context_.openBrowser(loginAddress)) phase = "failed";
}

void ScriptedCompanionEngine::generate(const nlohmann::json& payload) {
  calls.push_back("generate");
  const auto refusal = payload.find("doubleRefusal");
  if (refusal != payload.end() && refusal->is_string()) {
    // The refusal is thrown before `generated`, requestId or phase change, so a refused payload
    // leaves the earlier state intact.
    throw CreationError(refusal->get<std::string>());
  }
  generated.push_back(payload);
  // A payload without "requestId" leaves requestId as JSON null.
  requestId = payload.value("requestId", nlohmann::json());
  result = nullptr;
  phase = "running";
  const auto done = payload.find("doubleResult");
  if (done != payload.end()) {
    result = *done;
    phase = "completed";
  }
}

void ScriptedCompanionEngine::cancel() {
  calls.push_back("cancel");
  result = nullptr;
  // Cancelling before sign-in drops to "disconnected" instead of "cancelled".
  phase = authenticated ? "cancelled" : "disconnected";
}

void ScriptedCompanionEngine::disconnect() {
  calls.push_back("disconnect");
  phase = "disconnecting";
  // Zero in signOut_ means nothing is scheduled; an earlier pending sign-out is cancelled so at
  // most one is ever queued.
  if (signOut_) context_.queue.cancel(signOut_);
  signOut_ = 0;
  // With no delay the engine stays in "disconnecting" for good. A zero delay (the default) still
  // goes through the queue, so a test sees "disconnecting" until it pumps.
  if (!signOutDelay) return;
  signOut_ = context_.queue.after(*signOutDelay, [this, alive = anchor_.weak()] {
    if (!lockAnchor(alive)) return;
    signOut_ = 0;
    if (signOutConfirms) {
      authenticated = false;
      phase = "disconnected";
    } else {
      phase = "failed";
    }
  });
}

void ScriptedCompanionEngine::acknowledge(const std::string& id) {
  calls.push_back("acknowledge:" + id);
  // Only a finished request with the same id is cleared; for example, acknowledge("r1") while
  // "running" is recorded and ignored.
  if (requestId != id) return;
  if (phase != "completed" && phase != "failed" && phase != "cancelled") return;
  requestId = nullptr;
  result = nullptr;
  phase = "connected";
}

void ScriptedCompanionEngine::shutdown() {
  calls.push_back("shutdown");
  // Shutdown drops a pending sign-out, so a queued callback cannot change the phase afterwards.
  if (signOut_) context_.queue.cancel(signOut_);
  signOut_ = 0;
}

}  // namespace velmira::testing

// Generations: the request's checks, the creation-context file, the thread and turn, the time
// limit, and the turn's notifications up to the result.
#include <unistd.h>

#include "common/codex_protocol.h"
#include "common/creation_error.h"
#include "common/json.h"
#include "common/small_file.h"
#include "common/text.h"
#include "companion/companion_texts.h"
#include "companion/tavik_codex_connection.h"

namespace velmira {
namespace {

namespace text = companion_text;
using JsonObject = nlohmann::json::object_t;

// A final text longer than this is never parsed, and the completed turn fails as having no usable
// result.
constexpr std::size_t kMaximumFinalTextBytes = 1'048'576;
// Counted in graphemes by firstGraphemes when an error message of a failed turn is quoted.
constexpr std::size_t kFailureMessageCharacters = 600;

// A completed call of the creation-context tool whose result is no error.
bool isContextRead(const nlohmann::json& item) {
  const auto* server = jsonMember<std::string>(item, "server");
  const auto* tool = jsonMember<std::string>(item, "tool");
  const auto* status = jsonMember<std::string>(item, "status");
  if (!server || *server != "tavik" || !tool || *tool != "tavik_creation_context" || !status ||
      *status != "completed")
    return false;
  const auto* error = jsonMember(item, "error");
  if (error && !error->is_null()) return false;
  const auto* result = jsonMember<JsonObject>(item, "result");
  if (!result) return false;
  return !jsonMember<bool>(*result, "isError").value_or(false);
}

// Built outside the coroutines: GCC 12 cannot keep braced lists of literals across a suspension.
nlohmann::json threadStartParams(const std::filesystem::path& folder, const CreationPlan& plan) {
  // The thread works in the request folder, with no approvals, a read-only sandbox, and no
  // persistence.
  return {{"cwd", folder.native()},
          {"approvalPolicy", "never"},
          {"sandbox", "read-only"},
          {"ephemeral", true},
          {"developerInstructions", plan.instructions()}};
}

// One text input, the plan's output schema, and a read-only sandbox policy without network access.
nlohmann::json turnStartParams(const std::string& threadID, const CreationPlan& plan) {
  return {{"threadId", threadID},
          {"input", {{{"type", "text"}, {"text", plan.userMessage()}}}},
          {"outputSchema", plan.schema},
          {"sandboxPolicy", {{"type", "readOnly"}, {"networkAccess", false}}}};
}

// A field absent from the thread answer is reported as "unspecified".
nlohmann::json modelFacts(const std::string* model, const std::string* effort) {
  return {{"model", model ? *model : "unspecified"},
          {"reasoningEffort", effort ? *effort : "unspecified"}};
}

}  // namespace

// The result of unlink is ignored, so a missing file is not an error.
void TavikCodexConnection::clearContext() { ::unlink(contextURL().c_str()); }

void TavikCodexConnection::generate(const nlohmann::json& payload) {
  // Refused while signed out, while any task holds operation_, or while a run, sign-in or sign-out
  // is under way.
  if (!status_.authenticated || operation_ || status_.phase == phase::kRunning ||
      status_.phase == phase::kWaitingLogin || status_.phase == phase::kDisconnecting)
    throw CreationError(text::kNotReady);
  // planCreation may throw before any state has changed.
  auto plan = planCreation(payload);

  // The raised counter is the value the new task captures; any earlier task becomes stale.
  const auto g = ++cancellationCounter_;
  threadID_.reset();
  turnID_.reset();
  // For inline delivery "accepted" stays false until the turn has started.
  status_.resetForGeneration(plan.requestID,
                             {{"mode", plan.kind->inlineDelivery ? "turn-input" : "mcp"},
                              {"bytes", plan.context.size()},
                              {"sha256", plan.sha256},
                              {"accepted", false}});
  status_.recordActivity("connecting", text::kActivityConnecting);
  status_.state(phase::kRunning, text::kRunningDetail);
  auto control = std::make_shared<TaskControl>();
  operation_ = control;
  spawn(runGeneration(g, control, std::move(plan)));
}

// After each co_await the task returns silently once the counter has moved, as cancel, shutdown,
// completeTurn or a newer generation all move it.
Task<void> TavikCodexConnection::runGeneration(std::int64_t g, TaskHandle control,
                                               CreationPlan plan) {
  std::exception_ptr failure;
  try {
    auto link = co_await start(false, control);
    if (cancellationCounter_ != g) co_return;
    auto readParams = accountReadParams(false);
    const auto account =
        co_await link->call(std::string(codex::kAccountRead), std::move(readParams));
    if (cancellationCounter_ != g) co_return;
    // An answer that does not show a signed-in account ends the generation with kAccountLost.
    if (!applyAccount(account)) throw CreationError(text::kAccountLost);
    // The user's content is private from its first byte (created 0600, exclusively).
    if (!plan.kind->inlineDelivery) replaceFile(contextURL(), plan.context);

    auto threadParams = threadStartParams(requestFolder(), plan);
    const auto thread =
        co_await link->call(std::string(codex::kThreadStart), std::move(threadParams));
    if (cancellationCounter_ != g) co_return;
    const auto* threadObject = jsonMember<JsonObject>(thread, "thread");
    const auto* threadID = threadObject ? jsonMember<std::string>(*threadObject, "id") : nullptr;
    // Without a thread ID in the answer the generation fails.
    if (!threadID) throw CreationError(text::kNoThread);
    threadID_ = *threadID;
    const auto* model = jsonMember<std::string>(thread, "model");
    const auto* effort = jsonMember<std::string>(thread, "reasoningEffort");
    status_.modelFacts = modelFacts(model, effort);
    status_.recordActivity("submitted", text::kActivitySubmitted);

    auto turnParams = turnStartParams(*threadID_, plan);
    const auto turn = co_await link->call(std::string(codex::kTurnStart), std::move(turnParams));
    if (cancellationCounter_ != g) co_return;
    const auto* turnObject = jsonMember<JsonObject>(turn, "turn");
    const auto* turnID = turnObject ? jsonMember<std::string>(*turnObject, "id") : nullptr;
    // A missing turn ID leaves turnID_ empty, and receive then accepts any turnId on the thread.
    if (turnID) turnID_ = *turnID;
    if (plan.kind->inlineDelivery) {
      status_.inputProvided = true;
      status_.inputDelivery["accepted"] = true;
      status_.recordActivity("context-provided", text::kActivityContextProvided);
    }
    status_.state(phase::kRunning, plan.kind->runningDetail);
  } catch (...) {
    failure = std::current_exception();
  }
  // Also applies to exceptions, so the failure of an abandoned task is never reported.
  if (cancellationCounter_ != g) co_return;
  if (failure) {
    clearContext();
    status_.failed(failure);
    // Releasing operation_ lets generate accept the next request.
    operation_.reset();
    co_return;
  }

  // Set before sleeping, so linkEnded will wake this task. A completed turn also wakes it, because
  // completeTurn cancels the control.
  control->awaitingTurn = true;
  co_await CancellableSleep{queue_, std::chrono::seconds(plan.limitSeconds), control};
  // Returns after a cancel, a completed turn or a stale counter, and whenever the phase has left
  // kRunning.
  if (control->cancelled || cancellationCounter_ != g || status_.phase != phase::kRunning)
    co_return;
  if (control->linkEnded) {
    // The Codex child is gone (it died, or its link stopped): nobody will complete the turn.
    // The generation fails now, and the next task launches a fresh child.
    clearContext();
    turnID_.reset();
    threadID_.reset();
    operation_.reset();
    stopLink();
    status_.failed(text::kLinkInterrupted);
    co_return;
  }
  // cancel resets everything and sets its own phase, and failed then overrides it with the
  // time-limit message. The minutes use integer division: 900 seconds gives 15, and 90 gives 1.
  cancel();
  status_.failed(std::string(text::kTimeLimitPrefix) + std::to_string(plan.limitSeconds / 60) +
                 std::string(text::kTimeLimitSuffix));
}

void TavikCodexConnection::receive(const std::string& method, const nlohmann::json& params) {
  if (method == codex::kAccountUpdated || method == codex::kAccountLoginCompleted) {
    // Sign-in notifications matter only while waiting for a login; an account update forces an
    // account check.
    if (status_.phase != phase::kWaitingLogin) return;
    if (method == codex::kAccountUpdated) {
      checkLoginAccount(true);
      return;
    }
    // Ignored when the notification names a login other than loginID_, or when no login is
    // pending; a notification without loginId is accepted.
    if (const auto* id = jsonMember<std::string>(params, "loginId");
        id && (!loginID_ || *loginID_ != *id))
      return;
    if (jsonMember<bool>(params, "success").value_or(false)) {
      checkLoginAccount(true);
    } else {
      loginID_.reset();
      status_.failed(text::kLoginNotCompleted);
    }
    return;
  }

  // Turn notifications need a running phase and a matching thread. A turn mismatch is ignored only
  // when both turn IDs are known.
  if (status_.phase != phase::kRunning || !threadID_) return;
  const auto* threadID = jsonMember<std::string>(params, "threadId");
  if (!threadID || *threadID != *threadID_) return;
  const auto* turnID = jsonMember<std::string>(params, "turnId");
  if (turnID_ && turnID && *turnID != *turnID_) return;

  if (method == codex::kThreadTokenUsageUpdated) {
    const auto* usage = jsonMember<JsonObject>(params, "tokenUsage");
    const auto* total = usage ? jsonMember<JsonObject>(*usage, "total") : nullptr;
    if (!total) return;
    // Only the numeric fields of the total are kept, and they replace the previous usage as a
    // whole.
    nlohmann::json kept = nlohmann::json::object();
    for (const char* key : {"inputTokens", "cachedInputTokens", "outputTokens",
                            "reasoningOutputTokens", "totalTokens"}) {
      const auto* found = jsonMember(*total, key);
      if (found && found->is_number()) kept[key] = *found;
    }
    status_.tokenUsage = std::move(kept);
  } else if (method == codex::kItemAgentMessageDelta) {
    const auto* delta = jsonMember<std::string>(params, "delta");
    const auto* itemID = jsonMember<std::string>(params, "itemId");
    // A delta counts only when both the text and the item ID are strings.
    if (delta && itemID) status_.receivedOutput(*delta, *itemID, false);
  } else if (method == codex::kItemCompleted) {
    if (const auto* item = jsonMember<JsonObject>(params, "item")) applyItem(*item);
  } else if (method == codex::kTurnCompleted) {
    if (const auto* turn = jsonMember<JsonObject>(params, "turn")) completeTurn(*turn);
  }
}

void TavikCodexConnection::applyItem(const nlohmann::json& item) {
  const auto* type = jsonMember<std::string>(item, "type");
  if (!type) return;
  // Each agent message overwrites finalText, so the last one received becomes the result; an item
  // without an ID is reported under "final".
  if (*type == "agentMessage") {
    const auto* message = jsonMember<std::string>(item, "text");
    if (!message) return;
    status_.finalText = *message;
    const auto* id = jsonMember<std::string>(item, "id");
    status_.receivedOutput(*message, id ? *id : std::string("final"), true);
  } else if (*type == "mcpToolCall" && isContextRead(item)) {
    status_.receivedContext();
  }
}

void TavikCodexConnection::completeTurn(const nlohmann::json& turn) {
  // The counter is raised and the task cancelled first, so the sleeping runGeneration wakes, finds
  // itself stale, and returns. The turn's own items are applied afterwards, so its agent message
  // overrides any earlier one.
  ++cancellationCounter_;
  cancelTask(operation_);
  clearContext();
  turnID_.reset();
  threadID_.reset();
  if (const auto* items = jsonMember<nlohmann::json::array_t>(turn, "items"))
    for (const auto& item : *items)
      if (item.is_object()) applyItem(item);

  const auto* turnStatus = jsonMember<std::string>(turn, "status");
  if (turnStatus && *turnStatus == "completed") {
    // A completed turn succeeds only when the context was read through the tool or given inline.
    if (!status_.readContext && !status_.inputProvided) {
      status_.failed(text::kContextNotRead);
      return;
    }
    std::optional<nlohmann::json> object;
    // The size check comes before parsing; a larger text leaves object empty and the turn fails.
    if (status_.finalText.size() <= kMaximumFinalTextBytes)
      object = parseJsonObject(status_.finalText);
    if (!object) {
      status_.failed(text::kNoUsableResult);
      return;
    }
    status_.recordActivity("output-completed", text::kActivityOutputCompleted);
    status_.result = std::move(*object);
    status_.state(phase::kCompleted, text::kCompletedDetail);
    return;
  }
  const auto* error = jsonMember<JsonObject>(turn, "error");
  const auto* message = error ? jsonMember<std::string>(*error, "message") : nullptr;
  // The message is trimmed and quoted up to 600 graphemes. An absent or all-whitespace message
  // gives the generic kInterrupted failure.
  const std::string trimmed = message ? trimUnicodeWhitespace(*message) : std::string();
  if (trimmed.empty()) {
    status_.failed(text::kInterrupted);
  } else {
    status_.failed(std::string(text::kInterruptedPrefix) +
                   firstGraphemes(trimmed, kFailureMessageCharacters) +
                   std::string(text::kInterruptedSuffix));
  }
}

void TavikCodexConnection::acknowledge(const std::string& requestId) {
  // Only the current request's ID counts, and only in a completed, failed or cancelled phase. The
  // result and request ID are then cleared, the phase returns to kConnected, and the detail says
  // whether a result was delivered.
  if (!status_.requestID || *status_.requestID != requestId) return;
  const bool completed = status_.phase == phase::kCompleted;
  if (!completed && status_.phase != phase::kFailed && status_.phase != phase::kCancelled) return;
  status_.result.reset();
  status_.requestID.reset();
  status_.state(phase::kConnected,
                completed ? text::kAcknowledgedResultDetail : text::kAcknowledgedNoResultDetail);
}

}  // namespace velmira

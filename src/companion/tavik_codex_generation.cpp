// Generations: the request's checks, the creation-context file, the thread and turn, the time
// limit, and the turn's notifications up to the result.
#include <unistd.h>

#include "common/codex_protocol.h"
#include "common/creation_error.h"
#include "common/json.h"
#include "common/text.h"
#include "companion/companion_texts.h"
#include "companion/private_file.h"
#include "companion/tavik_codex_connection.h"

namespace velmira {
namespace {

namespace text = companion_text;

constexpr std::size_t kMaximumFinalTextBytes = 1'048'576;
constexpr std::size_t kFailureMessageCharacters = 600;

const std::string* textMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                     : nullptr;
}

const nlohmann::json* objectMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found != object.end() && found->is_object() ? &*found : nullptr;
}

// A completed call of the creation-context tool whose result is no error.
bool isContextRead(const nlohmann::json& item) {
  const auto* server = textMember(item, "server");
  const auto* tool = textMember(item, "tool");
  const auto* status = textMember(item, "status");
  if (!server || *server != "tavik" || !tool || *tool != "tavik_creation_context" || !status ||
      *status != "completed")
    return false;
  const auto error = item.find("error");
  if (error != item.end() && !error->is_null()) return false;
  const auto* result = objectMember(item, "result");
  if (!result) return false;
  const auto isError = result->find("isError");
  return isError == result->end() || !isError->is_boolean() || !isError->get<bool>();
}

// Built outside the coroutines: GCC 12 cannot keep braced lists of literals across a suspension.
nlohmann::json threadStartParams(const std::filesystem::path& folder, const CreationPlan& plan) {
  return {{"cwd", folder.native()},
          {"approvalPolicy", "never"},
          {"sandbox", "read-only"},
          {"ephemeral", true},
          {"developerInstructions", plan.instructions()}};
}

nlohmann::json turnStartParams(const std::string& threadID, const CreationPlan& plan) {
  return {{"threadId", threadID},
          {"input", {{{"type", "text"}, {"text", plan.userMessage()}}}},
          {"outputSchema", plan.schema},
          {"sandboxPolicy", {{"type", "readOnly"}, {"networkAccess", false}}}};
}

nlohmann::json modelFacts(const std::string* model, const std::string* effort) {
  return {{"model", model ? *model : "unspecified"},
          {"reasoningEffort", effort ? *effort : "unspecified"}};
}

}  // namespace

void TavikCodexConnection::clearContext() { ::unlink(contextURL().c_str()); }

void TavikCodexConnection::generate(const nlohmann::json& payload) {
  if (!status_.authenticated || operation_ || status_.phase == phase::kRunning ||
      status_.phase == phase::kWaitingLogin || status_.phase == phase::kDisconnecting)
    throw CreationError(text::kNotReady);
  auto plan = planCreation(payload);

  const auto g = ++cancellationCounter_;
  threadID_.reset();
  turnID_.reset();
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
    if (!applyAccount(account)) throw CreationError(text::kAccountLost);
    // The user's content is private from its first byte (created 0600, exclusively).
    if (!plan.kind->inlineDelivery) writePrivateFileAtomically(contextURL(), plan.context);

    auto threadParams = threadStartParams(requestFolder(), plan);
    const auto thread =
        co_await link->call(std::string(codex::kThreadStart), std::move(threadParams));
    if (cancellationCounter_ != g) co_return;
    const auto* threadObject = objectMember(thread, "thread");
    const auto* threadID = threadObject ? textMember(*threadObject, "id") : nullptr;
    if (!threadID) throw CreationError(text::kNoThread);
    threadID_ = *threadID;
    const auto* model = textMember(thread, "model");
    const auto* effort = textMember(thread, "reasoningEffort");
    status_.modelFacts = modelFacts(model, effort);
    status_.recordActivity("submitted", text::kActivitySubmitted);

    auto turnParams = turnStartParams(*threadID_, plan);
    const auto turn = co_await link->call(std::string(codex::kTurnStart), std::move(turnParams));
    if (cancellationCounter_ != g) co_return;
    const auto* turnObject = objectMember(turn, "turn");
    const auto* turnID = turnObject ? textMember(*turnObject, "id") : nullptr;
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
  if (cancellationCounter_ != g) co_return;
  if (failure) {
    clearContext();
    status_.failed(failure);
    operation_.reset();
    co_return;
  }

  control->awaitingTurn = true;
  co_await CancellableSleep{queue_, std::chrono::seconds(plan.limitSeconds), control};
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
  cancel();
  status_.failed(std::string(text::kTimeLimitPrefix) + std::to_string(plan.limitSeconds / 60) +
                 std::string(text::kTimeLimitSuffix));
}

void TavikCodexConnection::receive(const std::string& method, const nlohmann::json& params) {
  if (method == codex::kAccountUpdated || method == codex::kAccountLoginCompleted) {
    if (status_.phase != phase::kWaitingLogin) return;
    if (method == codex::kAccountUpdated) {
      checkLoginAccount(true);
      return;
    }
    if (const auto* id = textMember(params, "loginId"); id && (!loginID_ || *loginID_ != *id))
      return;
    const auto success = params.find("success");
    if (success != params.end() && success->is_boolean() && success->get<bool>()) {
      checkLoginAccount(true);
    } else {
      loginID_.reset();
      status_.failed(text::kLoginNotCompleted);
    }
    return;
  }

  if (status_.phase != phase::kRunning || !threadID_) return;
  const auto* threadID = textMember(params, "threadId");
  if (!threadID || *threadID != *threadID_) return;
  const auto* turnID = textMember(params, "turnId");
  if (turnID_ && turnID && *turnID != *turnID_) return;

  if (method == codex::kThreadTokenUsageUpdated) {
    const auto* usage = objectMember(params, "tokenUsage");
    const auto* total = usage ? objectMember(*usage, "total") : nullptr;
    if (!total) return;
    nlohmann::json kept = nlohmann::json::object();
    for (const char* key : {"inputTokens", "cachedInputTokens", "outputTokens",
                            "reasoningOutputTokens", "totalTokens"}) {
      const auto found = total->find(key);
      if (found != total->end() && found->is_number()) kept[key] = *found;
    }
    status_.tokenUsage = std::move(kept);
  } else if (method == codex::kItemAgentMessageDelta) {
    const auto* delta = textMember(params, "delta");
    const auto* itemID = textMember(params, "itemId");
    if (delta && itemID) status_.receivedOutput(*delta, *itemID, false);
  } else if (method == codex::kItemCompleted) {
    if (const auto* item = objectMember(params, "item")) applyItem(*item);
  } else if (method == codex::kTurnCompleted) {
    if (const auto* turn = objectMember(params, "turn")) completeTurn(*turn);
  }
}

void TavikCodexConnection::applyItem(const nlohmann::json& item) {
  const auto* type = textMember(item, "type");
  if (!type) return;
  if (*type == "agentMessage") {
    const auto* message = textMember(item, "text");
    if (!message) return;
    status_.finalText = *message;
    const auto* id = textMember(item, "id");
    status_.receivedOutput(*message, id ? *id : std::string("final"), true);
  } else if (*type == "mcpToolCall" && isContextRead(item)) {
    status_.receivedContext();
  }
}

void TavikCodexConnection::completeTurn(const nlohmann::json& turn) {
  ++cancellationCounter_;
  cancelTask(operation_);
  clearContext();
  turnID_.reset();
  threadID_.reset();
  const auto items = turn.find("items");
  if (items != turn.end() && items->is_array())
    for (const auto& item : *items)
      if (item.is_object()) applyItem(item);

  const auto* turnStatus = textMember(turn, "status");
  if (turnStatus && *turnStatus == "completed") {
    if (!status_.readContext && !status_.inputProvided) {
      status_.failed(text::kContextNotRead);
      return;
    }
    std::optional<nlohmann::json> object;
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
  const auto* error = objectMember(turn, "error");
  const auto* message = error ? textMember(*error, "message") : nullptr;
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
  if (!status_.requestID || *status_.requestID != requestId) return;
  const bool completed = status_.phase == phase::kCompleted;
  if (!completed && status_.phase != phase::kFailed && status_.phase != phase::kCancelled) return;
  status_.result.reset();
  status_.requestID.reset();
  status_.state(phase::kConnected,
                completed ? text::kAcknowledgedResultDetail : text::kAcknowledgedNoResultDetail);
}

}  // namespace velmira

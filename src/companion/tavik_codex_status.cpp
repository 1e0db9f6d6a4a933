#include "companion/tavik_codex_status.h"

#include "common/creation_error.h"
#include "common/json.h"
#include "common/text.h"
#include "companion/companion_texts.h"

namespace velmira {

nlohmann::json TavikCodexStatus::snapshot() const {
  std::size_t characters = 0;
  for (const auto& [item, count] : outputLengths) characters += count;
  const auto textOrNull = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  return {
      {"phase", phase},
      {"detail", detail},
      {"authenticated", authenticated},
      {"account", accountLabel},
      {"requestId", textOrNull(requestID)},
      {"result", result ? *result : nlohmann::json(nullptr)},
      {"mcpRead", readContext},
      {"runtimeVersion", companion_text::kRuntimeVersion},
      {"contextProvided", inputProvided},
      {"inputDelivery", inputDelivery},
      {"modelFacts", modelFacts},
      {"tokenUsage", tokenUsage},
      {"progress",
       {{"events", activity},
        {"outputCharacters", characters},
        {"lastOutputAt", textOrNull(lastOutputAt)}}},
  };
}

void TavikCodexStatus::state(std::string_view newPhase, std::string_view newDetail) {
  phase = newPhase;
  detail = newDetail;
}

void TavikCodexStatus::failed(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const CreationError& e) {
    failed(e.message());
    failureCause = e.cause();
    return;
  } catch (const std::exception& e) {
    failed(companion_text::kGenericFailure);
    failureCause = e.what();
    return;
  } catch (...) {
  }
  failed(companion_text::kGenericFailure);
}

void TavikCodexStatus::failed(std::string_view message) {
  state(phase::kFailed, message);
  failureCause.clear();
}

void TavikCodexStatus::recordActivity(std::string_view id, std::string_view label) {
  for (const auto& event : activity) {
    const std::string* found = jsonMember<std::string>(event, "id");
    if (found && *found == id) return;
  }
  activity.push_back({{"id", id}, {"label", label}, {"at", iso8601(clock->now())}});
}

void TavikCodexStatus::receivedOutput(std::string_view text, const std::string& itemID,
                                      bool complete) {
  if (text.empty()) return;
  const std::size_t characters = graphemeCount(text);
  auto& length = outputLengths[itemID];
  length = complete ? characters : length + characters;
  lastOutputAt = iso8601(clock->now());
  recordActivity("output-started", companion_text::kActivityOutputStarted);
}

void TavikCodexStatus::receivedContext() {
  readContext = true;
  recordActivity("context-read", companion_text::kActivityContextRead);
}

void TavikCodexStatus::resetForGeneration(const std::string& newRequestID,
                                          nlohmann::json delivery) {
  requestID = newRequestID;
  finalText.clear();
  readContext = false;
  result.reset();
  inputProvided = false;
  modelFacts = nlohmann::json::object();
  tokenUsage = nlohmann::json::object();
  inputDelivery = std::move(delivery);
  activity = nlohmann::json::array();
  outputLengths.clear();
  lastOutputAt.reset();
}

}  // namespace velmira

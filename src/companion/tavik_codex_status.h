// The companion engine's status record: its phase and detail, the account, the current request
// and its progress, and the 13-key snapshot built from them. The engine owns one and changes it
// only on the main thread; every phase change goes through state().
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/shared_settings.h"
#include "companion/companion_texts.h"

namespace velmira {

namespace phase {
inline constexpr std::string_view kDisconnected = "disconnected";
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kWaitingLogin = "waiting-login";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kDisconnecting = "disconnecting";
}  // namespace phase

struct TavikCodexStatus {
  // Time stamps of the progress record come from `clock`, which must outlive the record.
  explicit TavikCodexStatus(const WallClock& clock) : clock(&clock) {}

  // The snapshot: exactly "phase", "detail", "authenticated", "account", "requestId", "result",
  // "mcpRead", "runtimeVersion", "contextProvided", "inputDelivery", "modelFacts", "tokenUsage"
  // and "progress" ({"events", "outputCharacters", "lastOutputAt"}).
  nlohmann::json snapshot() const;

  void state(std::string_view newPhase, std::string_view newDetail);
  // Phase "failed" with the error's message when it is a CreationError, else the generic text;
  // failureCause keeps why (the CreationError's cause, another error's own text).
  void failed(const std::exception_ptr& error);
  void failed(std::string_view message);

  // Appends {"id", "label", "at"} unless an event with that id is already recorded.
  void recordActivity(std::string_view id, std::string_view label);
  // Counts output characters (user-perceived) per item: deltas add up, a complete text
  // replaces the item's count. Empty text changes nothing.
  void receivedOutput(std::string_view text, const std::string& itemID, bool complete);
  // The model read the creation context.
  void receivedContext();

  // A generation was accepted: the request and every progress field start afresh.
  void resetForGeneration(const std::string& newRequestID, nlohmann::json delivery);

  const WallClock* clock;

  std::optional<std::string> requestID;
  std::string finalText;
  bool readContext = false;
  bool inputProvided = false;
  nlohmann::json inputDelivery = nlohmann::json::object();
  nlohmann::json modelFacts = nlohmann::json::object();
  nlohmann::json tokenUsage = nlohmann::json::object();
  nlohmann::json activity = nlohmann::json::array();
  std::map<std::string, std::size_t> outputLengths;
  std::optional<std::string> lastOutputAt;
  std::optional<nlohmann::json> result;
  std::string phase{phase::kDisconnected};
  std::string detail{companion_text::kInitialDetail};
  // Why the last failure happened, for whoever debugs the companion; never in the snapshot.
  std::string failureCause;
  std::string accountLabel;
  bool authenticated = false;
};

}  // namespace velmira

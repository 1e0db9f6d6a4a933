// The application's side of the companion protocol: launches velmira-ai-stdio in fresh private
// folders, sends one JSON request per line, matches the replies to the waiting callers by id and
// answers the companion's status record. Remembers across launches (a user default) that the
// user disconnected ChatGPT, and answers for the companion while that is so.
//
// Main thread only. The companion is never signalled: closing its input is the only way this
// side ends it, and it bounds its own shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/desktop_components.h"
#include "common/json_line_child.h"
#include "common/main_queue.h"
#include "common/shared_settings.h"
#include "common/task.h"
#include "common/weak_anchor.h"
#include "platform/user_defaults.h"

namespace velmira {

class DesktopAI final : public CompanionLink {
 public:
  static constexpr std::string_view kDisconnectedKey = "VelmiraChatGPTDisconnected";
  static constexpr std::size_t kMaximumRequestBytes = 1048575;
  static constexpr std::size_t kMaximumReplyBytes = 2200000;
  static constexpr std::chrono::seconds kReplyTimeout{10};
  static constexpr std::chrono::seconds kDisconnectTimeout{55};

  // `resources`: the bundle's resource folder (the companion is <resources>/AI/velmira-ai-stdio);
  // `info`: the bundle's Info dictionary, which may name the data folder; `defaults`: the
  // standard user defaults. Nothing is launched.
  DesktopAI(MainQueue& queue, UserDefaults& defaults, BundleInfoFile info,
            std::filesystem::path resources);
  // Ends the companion's input (it then exits by itself) and fails every waiting caller.
  ~DesktopAI();
  DesktopAI(const DesktopAI&) = delete;
  DesktopAI& operator=(const DesktopAI&) = delete;

  // One of "status", "connect", "generate", "cancel", "disconnect", "acknowledge" with its
  // payload (sent unchanged); answers the companion's snapshot with "explicitlyDisconnected",
  // or one of the two fixed answers. Fails with DesktopError.
  Task<nlohmann::json> call(std::string action, nlohmann::json payload) override;
  // Ends the companion's input and returns once it has exited (at once when none runs).
  Task<void> stop() override;
  // Whether the companion reports a generation in progress (true when it cannot tell).
  Task<bool> hasRunningTask() override;

  // The companion's process id, or 0 when none runs (for tests).
  pid_t companionPid() const { return link_ && link_->process() ? link_->process()->pid() : 0; }

 private:
  friend struct DesktopAIFuzzAccess;  // feeds companion output straight to the link

  // The link to one companion, its handlers bound to this object.
  std::shared_ptr<JsonLineChild> makeLink();

  void start();
  void spawnCompanion(const std::filesystem::path& ai, const std::filesystem::path& nativeSession,
                      const std::filesystem::path& ownerSession);
  void writeFailed(int error);
  void removeEmptyOwnerSession();
  void endInput();
  void finish();
  bool explicitlyDisconnected() const;
  void setExplicitlyDisconnected(bool value);

  MainQueue& queue_;
  UserDefaults& defaults_;
  BundleInfoFile info_;
  std::filesystem::path resources_;

  // The running companion, until it has exited; its input closed once the link has ended.
  std::shared_ptr<JsonLineChild> link_;
  // The owner session folder of the current launch, removed again when it is left empty.
  std::filesystem::path ownerSession_;
  std::vector<OneShot<Unit>> stopping_;
  bool reconnecting_ = false;
  std::uint64_t connectionGeneration_ = 0;
  WeakAnchor<DesktopAI> anchor_{this};
};

}  // namespace velmira

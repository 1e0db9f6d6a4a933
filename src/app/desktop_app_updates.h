// The update controller: starts the update framework when the bundle configures it, vets what
// the feed offers, turns the framework's progress into one phase word for the page, and holds an
// installation (and the relaunch after it) until native work can stop.
//
// Phase words: "idle", "checking", "downloading", "verifying", "ready", "waiting",
// "restarting", "current", "ahead", "incompatible", "invalidSignature", "error".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/desktop_components.h"
#include "common/main_queue.h"
#include "common/shared_settings.h"
#include "common/weak_anchor.h"
#include "platform/bundle_info.h"
#include "platform/update_framework.h"

namespace velmira {

// Between background checks at launch.
inline constexpr std::chrono::seconds kUpdateCheckInterval{86'400};
// Between two asks whether a restart is safe.
inline constexpr std::chrono::seconds kRestartPollInterval{2};

class DesktopAppUpdates final : public AppUpdates, public UpdaterDelegate {
 public:
  // `bundle` and `clock` outlive this object. `makeController` is used once, on the first start().
  DesktopAppUpdates(MainQueue& queue, const BundleInfo& bundle,
                    UpdaterControllerFactory makeController, const WallClock& clock);
  ~DesktopAppUpdates() override;

  nlohmann::json status() const override;
  void start() override;
  void check() override;
  void install() override;
  void quitCancelled() override;
  void setChanged(std::function<void()> changed) override { changed_ = std::move(changed); }
  void setCanRestart(std::function<Task<bool>()> canRestart) override {
    canRestart_ = std::move(canRestart);
  }

  void report(const std::string& phase);
  // Starts the wait for a safe restart (ending one that runs), then runs `action`.
  void waitUntilSafe(std::function<void()> action);

  // UpdaterDelegate
  std::optional<UpdateError> shouldProceedWithUpdate(const UpdateItem& item) override;
  void willDownloadUpdate(const UpdateItem& item) override;
  void didDownloadUpdate(const UpdateItem& item) override;
  bool willInstallUpdateOnQuit(const UpdateItem& item,
                               std::function<void()> immediateInstallation) override;
  bool shouldPostponeRelaunchForUpdate(const UpdateItem& item,
                                       std::function<void()> relaunch) override;
  void didNotFindUpdate(const UpdateError& error) override;
  void didAbortWithError(const UpdateError& error) override;

  // The vetting rules, for the feed address as the bundle gives it.
  static bool acceptable(const std::optional<std::string>& feedURL, const UpdateItem& item);

 private:
  struct RestartWait;
  static Task<void> restartLoop(WeakOwner<DesktopAppUpdates> self,
                                std::shared_ptr<RestartWait> wait, std::function<void()> action);
  void cancelRestartWait();

  MainQueue& queue_;
  const BundleInfo& bundle_;
  UpdaterControllerFactory makeController_;
  const WallClock& clock_;

  std::unique_ptr<UpdaterController> controller_;
  bool started_ = false;
  bool manual_ = false;
  std::string phase_ = "idle";
  std::string version_;
  std::function<void()> installOnDemand_;
  std::shared_ptr<RestartWait> restartTask_;
  std::function<Task<bool>()> canRestart_;
  std::function<void()> changed_;
  // Held weakly by the restart wait; nulled first when this object goes.
  WeakAnchor<DesktopAppUpdates> anchor_{this};
};

}  // namespace velmira

#include "wiring/desktop_application.h"

#include "common/app_identity.h"

namespace velmira::wiring {

DesktopApplication::DesktopApplication(StopSignals* stopSignals,
                                       std::optional<UniqueFd> singleInstanceLock,
                                       std::optional<UniqueFd> reopenChannel)
    : stopSignals_(stopSignals),
      platform_(gtk::JsonBundleInfo::forRunningExecutable(),
                std::string(kFallbackApplicationIdentifier)) {
  DesktopParts parts;
  parts.files = makeFiles(context_);
  parts.skills = makeSkills(context_);
  parts.appUpdates = makeAppUpdates(context_);
  parts.makeAI = [this](const std::filesystem::path& resources) {
    return makeAI(context_, resources);
  };
  parts.makeAgent = [this](const std::filesystem::path& resources, bool antigravity) {
    return makeAgent(context_, resources, antigravity);
  };
  parts.projects = makeProjects(context_);
  parts.antigravityProjects = makeAntigravity(context_);
  parts.temporaryFolder = [] { return userTemporaryFolder(); };
  parts.singleInstanceLock = std::move(singleInstanceLock);
  parts.reopenChannel = std::move(reopenChannel);
  desktop_ = std::make_unique<Desktop>(platform_, queue_, std::move(parts));
  platform_.port().setDelegate(desktop_.get());
  // No taskbar entry until the workspace entry chooses one.
  platform_.application().setActivationPolicy(ActivationPolicy::accessory);
}

DesktopApplication::~DesktopApplication() {
  if (stopSignals_) stopSignals_->unwatch();
  platform_.port().setDelegate(nullptr);
}

int DesktopApplication::run() {
  // Those that arrived during start-up are handed over once the loop runs, after the launch.
  if (stopSignals_)
    stopSignals_->watch(queue_, [this](int signal) { platform_.port().stopRequested(signal); });
  platform_.port().run();
  if (stopSignals_) stopSignals_->unwatch();
  return platform_.port().exitStatus();
}

}  // namespace velmira::wiring

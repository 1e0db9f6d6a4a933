#include "wiring/desktop_application.h"

#include "common/app_identity.h"

namespace velmira::wiring {

DesktopApplication::DesktopApplication()
    : platform_(gtk::JsonBundleInfo::forRunningExecutable(),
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
  desktop_ = std::make_unique<Desktop>(platform_, queue_, std::move(parts));
  platform_.port().setDelegate(desktop_.get());
  // No taskbar entry until the workspace entry chooses one.
  platform_.application().setActivationPolicy(ActivationPolicy::accessory);
}

DesktopApplication::~DesktopApplication() { platform_.port().setDelegate(nullptr); }

int DesktopApplication::run() {
  platform_.port().run();
  return platform_.port().exitStatus();
}

}  // namespace velmira::wiring

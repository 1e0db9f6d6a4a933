// The update controller over the Linux update framework. Updates stay off (the controller
// "idle") unless the bundle's Info names a feed address and a public key; see the README.
#include "app/desktop_app_updates.h"
#include "common/shared_settings.h"
#include "update/linux_updater.h"
#include "wiring/wiring_context.h"

namespace velmira::wiring {

std::unique_ptr<AppUpdates> makeAppUpdates(WiringContext& context) {
  auto& platform = context.platform;
  const auto wallClock = [] { return std::chrono::system_clock::now(); };
  auto makeFramework = [&context, &platform, wallClock](UpdaterDelegate& delegate) {
    LinuxUpdaterServices services{context.queue,
                                  context.https,
                                  platform.bundle(),
                                  platform.standardDefaults(),
                                  platform.bundle().folder(),
                                  wallClock,
                                  &relaunchAfterExit,
                                  [&platform] { platform.application().terminate(); }};
    try {
      services.dataFolder = resolvedDataFolder(BundleInfoFile::forBundle(services.bundle));
    } catch (const std::exception&) {
      // No usable data folder: a failed installation at quit goes unrecorded.
    }
    return std::make_unique<LinuxUpdater>(std::move(services), delegate);
  };
  return std::make_unique<DesktopAppUpdates>(context.queue, platform.bundle(),
                                             std::move(makeFramework), systemWallClock());
}

}  // namespace velmira::wiring

// The update controller over the Linux update framework. Updates stay off (the controller
// "idle") unless the bundle's Info names a feed address and a public key; see the README.
#include <system_error>

#include "app/desktop_app_updates.h"
#include "common/child_process.h"
#include "common/shared_settings.h"
#include "update/linux_updater.h"
#include "wiring/launch_handoff.h"
#include "wiring/wiring_context.h"

namespace velmira::wiring {
namespace {

// Starts the new bundle's launcher at once, in a session of its own; it waits for the
// single-instance lock, which this process holds until it has exited, so no pid is watched.
bool relaunchAfterExit(MainQueue& queue, const std::filesystem::path& launcher) {
  ChildOptions options;
  options.executable = launcher;
  options.arguments = {std::string(kRelaunchOption)};
  options.ownSession = true;
  try {
    ChildProcess::spawn(queue, std::move(options));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<AppUpdates> makeAppUpdates(WiringContext& context) {
  auto& platform = context.platform;
  auto makeFramework = [&context, &platform](UpdaterDelegate& delegate) {
    LinuxUpdaterServices services{context.queue,
                                  context.https,
                                  platform.bundle(),
                                  platform.standardDefaults(),
                                  platform.bundle().folder(),
                                  systemWallClock(),
                                  [&context](const std::filesystem::path& launcher) {
                                    return relaunchAfterExit(context.queue, launcher);
                                  },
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

// The Velmira application on the Linux desktop, as the program Contents/MacOS/Velmira starts it
// (see launch_handoff.h); started directly, it takes the single-instance lock in its launch.
#include <gtk/gtk.h>

#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "app/reopen_channel.h"
#include "app/single_instance_lock.h"
#include "common/app_identity.h"
#include "common/shared_settings.h"
#include "common/stop_signals.h"
#include "platform/linux/x11_display.h"
#include "wiring/desktop_application.h"
#include "wiring/launch_handoff.h"

namespace {

// What the launcher handed over (see launch_handoff.h), its options taken out of the arguments.
struct Handed {
  std::optional<velmira::UniqueFd> lock;
  std::optional<velmira::UniqueFd> reopenChannel;
};

// The descriptor named by `option` at the front of the arguments, which are then shifted past
// it; -1 when the arguments do not begin with it or name no descriptor.
int takeDescriptor(int& argc, char** argv, std::string_view option) {
  if (argc < 3 || argv[1] != option) return -1;
  const std::string descriptor = argv[2];
  std::memmove(argv + 1, argv + 3, sizeof(char*) * static_cast<std::size_t>(argc - 2));
  argc -= 2;
  if (descriptor.empty() || descriptor.find_first_not_of("0123456789") != std::string::npos ||
      descriptor.size() > 9)
    return -1;
  return std::stoi(descriptor);
}

Handed handedOver(int& argc, char** argv) {
  using namespace velmira;
  const int lock = takeDescriptor(argc, argv, wiring::kHandedLockOption);
  const int channel = takeDescriptor(argc, argv, wiring::kHandedReopenOption);
  Handed handed;
  if (lock < 0) return handed;
  try {
    const auto lockFile = singleInstanceLockFile(
        userTemporaryFolder(), BundleInfoFile::forRunningExecutable().identifier());
    handed.lock = adoptSingleInstanceLock(lock, lockFile);
    if (handed.lock && channel >= 0)
      handed.reopenChannel = adoptReopenChannel(channel, reopenChannelPath(lockFile));
  } catch (const std::exception&) {
  }
  return handed;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread or toolkit exists: each of SIGTERM, SIGINT and SIGHUP from here on is the
  // quit handshake, once the loop runs.
  std::optional<velmira::StopSignals> stopSignals;
  try {
    stopSignals.emplace();
  } catch (const std::exception&) {
    // Without them the signals keep their default action.
  }
  auto handed = handedOver(argc, argv);
  // The window's click-through, placement and pointer reading need X11; on a Wayland session
  // GDK talks to XWayland.
  gdk_set_allowed_backends("x11");
  // A server that refuses Velmira is not a missing display: the line says which it is.
  std::string refusal;
  if (!velmira::gtk::openToolkitDisplay(&argc, &argv, refusal)) {
    std::cerr << (refusal.empty() ? "Velmira needs an X11 display (DISPLAY).\n" : refusal);
    return 1;
  }
  velmira::wiring::DesktopApplication application(stopSignals ? &*stopSignals : nullptr,
                                                  std::move(handed.lock),
                                                  std::move(handed.reopenChannel));
  return application.run();
}

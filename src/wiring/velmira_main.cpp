// The Velmira application on the Linux desktop, as the program Contents/MacOS/Velmira starts it
// (see launch_handoff.h); started directly, it takes the single-instance lock in its launch.
#include <gtk/gtk.h>

#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "app/single_instance_lock.h"
#include "common/app_identity.h"
#include "common/shared_settings.h"
#include "common/stop_signals.h"
#include "wiring/desktop_application.h"
#include "wiring/launch_handoff.h"

namespace {

// The lock the launcher handed over, its option taken out of the arguments.
std::optional<velmira::UniqueFd> handedLock(int& argc, char** argv) {
  using namespace velmira;
  if (argc < 3 || argv[1] != wiring::kHandedLockOption) return std::nullopt;
  const std::string descriptor = argv[2];
  std::memmove(argv + 1, argv + 3, sizeof(char*) * static_cast<std::size_t>(argc - 2));
  argc -= 2;
  if (descriptor.empty() || descriptor.find_first_not_of("0123456789") != std::string::npos ||
      descriptor.size() > 9)
    return std::nullopt;
  try {
    return adoptSingleInstanceLock(
        std::stoi(descriptor),
        singleInstanceLockFile(userTemporaryFolder(),
                               BundleInfoFile::forRunningExecutable().identifier()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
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
  auto lock = handedLock(argc, argv);
  // The window's click-through, placement and pointer reading need X11; on a Wayland session
  // GDK talks to XWayland.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "Velmira needs an X11 display (DISPLAY).\n";
    return 1;
  }
  velmira::wiring::DesktopApplication application(stopSignals ? &*stopSignals : nullptr,
                                                  std::move(lock));
  return application.run();
}

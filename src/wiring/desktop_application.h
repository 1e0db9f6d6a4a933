// Puts the application together on the Linux desktop: the platform, the main queue on the GTK
// main loop, the components `Desktop` owns (each made by its own factory, see wiring_context.h),
// and `Desktop` itself.
#pragma once

#include <memory>
#include <optional>

#include "app/desktop.h"
#include "common/glib_queue.h"
#include "common/stop_signals.h"
#include "platform/linux/gtk_platform.h"
#include "store/linux_bookmarks.h"
#include "wiring/wiring_context.h"

namespace velmira::wiring {

// Everything one running application is made of, in construction order.
class DesktopApplication {
 public:
  // `stopSignals`: the program's, read on the main queue while the application runs (none: the
  // signals keep their default action). `singleInstanceLock` and `reopenChannel`: the lock and
  // the reopen channel's listening socket when the program made them before the toolkit
  // started.
  DesktopApplication(StopSignals* stopSignals, std::optional<UniqueFd> singleInstanceLock,
                     std::optional<UniqueFd> reopenChannel);
  ~DesktopApplication();
  // Runs until the application terminates; answers the process exit status.
  int run();

 private:
  StopSignals* stopSignals_;
  gtk::GtkPlatform platform_;
  GLibQueue queue_;
  LinuxBookmarks bookmarks_;
  HttpsClient https_{queue_};
  WiringContext context_{platform_, queue_, bookmarks_, https_};
  std::unique_ptr<Desktop> desktop_;
};

}  // namespace velmira::wiring

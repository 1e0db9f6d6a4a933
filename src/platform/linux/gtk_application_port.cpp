#include "platform/linux/gtk_application_port.h"

#include <gtk/gtk.h>

#include <iostream>
#include <string_view>

#include "platform/linux/gtk_desktop_window.h"
#include "platform/linux/gtk_menus.h"
#include "platform/linux/x11_display.h"

namespace velmira::gtk {

namespace {

// Starting the application again always reaches the workspace (the running instance hears it);
// a taskbar or window switcher exists only on some sessions.
constexpr std::string_view kNoStatusArea =
    "Velmira: this desktop shows no status area, so Velmira has no status item; to open the "
    "workspace, start Velmira again (where the desktop has a taskbar, its entry \"Velmira\" "
    "opens it too).\n";

// Enough for the companion's own stop limit; a display that is gone leaves nothing to wait for.
constexpr unsigned kLostDisplayLimitSeconds = 15;

}  // namespace

GtkApplicationPort::GtkApplicationPort() = default;

GtkApplicationPort::~GtkApplicationPort() {
  if (rebuildSource_) g_source_remove(rebuildSource_);
  if (accelerators_) g_object_unref(accelerators_);
}

void GtkApplicationPort::run() {
  watchDisplayLoss(gdk_display_get_default(),
                   [this](const std::string& line) { displayLost(line); });
  if (delegate_) delegate_->applicationDidFinishLaunching();
  if (!terminated_) {
    running_ = true;
    gtk_main();
    running_ = false;
  }
  // What is taken apart after the loop may meet a display that went away meanwhile.
  watchDisplayLoss(gdk_display_get_default(), {});
}

void GtkApplicationPort::displayLost(const std::string& line) {
  if (displayLost_ || terminated_) return;
  displayLost_ = true;
  std::cerr << line;
  exitStatus_ = 1;
  // A quit already waiting for the page gives way: the page cannot be shown any more.
  terminatePending_ = true;
  // Whatever the delegate still waits for, the application does not outlive this limit.
  g_timeout_add_seconds(
      kLostDisplayLimitSeconds,
      [](gpointer self) -> gboolean {
        static_cast<GtkApplicationPort*>(self)->quit();
        return G_SOURCE_REMOVE;
      },
      this);
  if (delegate_)
    delegate_->applicationLostDisplay();
  else
    quit();
}

void GtkApplicationPort::stopRequested(int signal) {
  // A second while the quit is still running ends the application at once, as a user pressing
  // Ctrl+C twice expects.
  if (++stopRequests_ > 1 && terminatePending_) {
    exitStatus_ = 128 + signal;
    quit();
    return;
  }
  terminate();
}

void GtkApplicationPort::quit() {
  terminated_ = true;
  if (running_) gtk_main_quit();
}

void GtkApplicationPort::terminate() {
  if (terminated_ || terminatePending_) return;
  switch (delegate_ ? delegate_->applicationShouldTerminate() : TerminateReply::now) {
    case TerminateReply::now:
      quit();
      break;
    case TerminateReply::later:
      terminatePending_ = true;
      break;
    case TerminateReply::cancel:
      break;
  }
}

void GtkApplicationPort::replyToTerminate(bool terminate) {
  if (!terminatePending_ || (displayLost_ && !terminate)) return;
  terminatePending_ = false;
  if (terminate) quit();
}

void GtkApplicationPort::exitAfterFailure() {
  exitStatus_ = 1;
  quit();
}

bool GtkApplicationPort::setActivationPolicy(ActivationPolicy policy) {
  policy_ = policy;
  applyEntry();
  return true;
}

bool GtkApplicationPort::hasTaskbarEntry() const {
  return policy_ == ActivationPolicy::regular || needsTaskbarEntry_;
}

void GtkApplicationPort::setNeedsTaskbarEntry(bool needed) {
  if (needed == needsTaskbarEntry_) return;
  needsTaskbarEntry_ = needed;
  // A bare window manager has neither a status area nor a taskbar: say once where the way in is.
  if (needed && !toldWayIn_) {
    toldWayIn_ = true;
    std::cerr << kNoStatusArea;
  }
  applyEntry();
}

void GtkApplicationPort::applyEntry() {
  if (window_) window_->applyEntry();
}

void GtkApplicationPort::activate() {
  // Nothing to bring forward here: the workspace's window comes up through its own show, which
  // leaves the keyboard to the window the user is in, and alerts present themselves.
  hidden_ = false;
}

bool GtkApplicationPort::isActive() const {
  return window_ && gtk_window_is_active(window_->gtkWindow());
}

void GtkApplicationPort::hide() {
  if (hidden_) return;
  hidden_ = true;
  // The workspace window is already out of sight when the application hides; the delegate hears
  // of it afterwards, as it would from the platform.
  g_idle_add(
      [](gpointer self) -> gboolean {
        auto* app = static_cast<GtkApplicationPort*>(self);
        if (app->delegate_ && app->hidden_) app->delegate_->applicationDidHide();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkApplicationPort::unhide() { hidden_ = false; }

void GtkApplicationPort::userIconified() {
  hidden_ = true;
  if (delegate_) delegate_->applicationDidHide();
}

void GtkApplicationPort::userDeiconified() {
  hidden_ = false;
  if (delegate_ && delegate_->applicationShouldHandleReopen() && window_)
    window_->makeKeyAndOrderFront();
}

void GtkApplicationPort::setMainMenu(std::shared_ptr<Menu> menu) {
  mainMenu_ = std::move(menu);
  rebuildAccelerators();
}

void GtkApplicationPort::menusChanged() { rebuildAccelerators(); }

void GtkApplicationPort::attachWindow(GtkDesktopWindow* window) {
  window_ = window;
  rebuildAccelerators();
  applyEntry();
}

void GtkApplicationPort::detachWindow(GtkDesktopWindow* window) {
  if (window_ != window) return;
  if (accelerators_) gtk_window_remove_accel_group(window_->gtkWindow(), accelerators_);
  window_ = nullptr;
}

void GtkApplicationPort::rebuildAccelerators() {
  // Deferred: a menu action may change the menus while its own accelerator is running.
  if (rebuildSource_) return;
  rebuildSource_ = g_idle_add(
      [](gpointer self) -> gboolean {
        auto* app = static_cast<GtkApplicationPort*>(self);
        app->rebuildSource_ = 0;
        app->installAccelerators();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkApplicationPort::installAccelerators() {
  if (accelerators_) {
    if (window_) gtk_window_remove_accel_group(window_->gtkWindow(), accelerators_);
    g_object_unref(accelerators_);
    accelerators_ = nullptr;
  }
  if (!mainMenu_ || !window_) return;
  accelerators_ = gtk_accel_group_new();
  addAccelerators(accelerators_, *mainMenu_, [this](const MenuItem& item) {
    switch (item.standardAction) {
      case StandardAction::none:
        if (item.action) item.action();
        break;
      case StandardAction::terminate:
        terminate();
        break;
      default:
        if (window_) performEditing(window_->gtkWindow(), item.standardAction);
        break;
    }
  });
  gtk_window_add_accel_group(window_->gtkWindow(), accelerators_);
}

}  // namespace velmira::gtk

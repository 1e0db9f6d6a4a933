// The running application on GTK: the terminate request and its answer, the activation policy
// (a taskbar entry or none), hiding, the main menu's accelerators, and the reopen and hide
// notifications that the window's iconify state stands for on Linux.
//
// Regular policy: the window has a taskbar entry; hiding it iconifies it, and de-iconifying it
// from the taskbar is a reopen. Accessory policy: no taskbar entry; hiding unmaps the window and
// the status item brings it back. When the status item finds no host to show it, the window
// keeps a taskbar entry anyway (`setNeedsTaskbarEntry`). Starting the application again is a
// reopen on every session, with or without a window manager (see app/reopen_channel.h).
#pragma once

#include <memory>
#include <string>

#include "platform/application.h"

typedef struct _GtkAccelGroup GtkAccelGroup;

namespace velmira::gtk {

class GtkDesktopWindow;

class GtkApplicationPort final : public Application {
 public:
  GtkApplicationPort();
  ~GtkApplicationPort() override;
  GtkApplicationPort(const GtkApplicationPort&) = delete;
  GtkApplicationPort& operator=(const GtkApplicationPort&) = delete;

  void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }
  ApplicationDelegate* delegate() const { return delegate_; }
  // Runs the GTK main loop until the application terminates.
  void run();
  // A request to stop from outside (SIGTERM, SIGINT, SIGHUP): the first asks, as any quit
  // does; a second while that quit is still under way ends the loop at once, with the exit
  // status 128 + the signal's number. (StopSignals hands over no second one within a second
  // of the first: a session's end sends two at once.)
  void stopRequested(int signal);
  // The display is gone: says `line` on standard error and runs the delegate's part of the
  // quit that needs no display (applicationLostDisplay), then ends with the exit status 1.
  void displayLost(const std::string& line);

  void terminate() override;
  void replyToTerminate(bool terminate) override;
  void exitAfterFailure() override;
  ActivationPolicy activationPolicy() const override { return policy_; }
  bool setActivationPolicy(ActivationPolicy policy) override;
  void activate() override;
  bool isActive() const override;
  bool isHidden() const override { return hidden_; }
  void hide() override;
  void unhide() override;
  void setMainMenu(std::shared_ptr<Menu> menu) override;
  void menusChanged() override;

  // The port's own wiring.
  void attachWindow(GtkDesktopWindow* window);
  void detachWindow(GtkDesktopWindow* window);
  // True while the window should have a taskbar entry.
  bool hasTaskbarEntry() const;
  void setNeedsTaskbarEntry(bool needed);
  // The window was iconified or de-iconified by the user (the window manager or taskbar).
  void userIconified();
  void userDeiconified();
  bool terminated() const { return terminated_; }
  // The process exit status once run() has returned.
  int exitStatus() const { return exitStatus_; }

 private:
  void applyEntry();
  void rebuildAccelerators();
  void installAccelerators();
  void quit();

  ApplicationDelegate* delegate_ = nullptr;
  GtkDesktopWindow* window_ = nullptr;
  ActivationPolicy policy_ = ActivationPolicy::accessory;
  bool needsTaskbarEntry_ = false;
  bool hidden_ = false;
  bool terminatePending_ = false;
  bool terminated_ = false;
  bool running_ = false;
  int exitStatus_ = 0;
  int stopRequests_ = 0;
  bool toldWayIn_ = false;
  bool displayLost_ = false;
  std::shared_ptr<Menu> mainMenu_;
  GtkAccelGroup* accelerators_ = nullptr;
  unsigned rebuildSource_ = 0;
};

}  // namespace velmira::gtk

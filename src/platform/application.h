// The running application as the platform sees it, and the delegate it reports to.
#pragma once

#include <memory>

#include "platform/menu.h"

namespace velmira {

// Regular: a taskbar/Dock entry. Accessory: reached through the status item only.
enum class ActivationPolicy { regular, accessory };

class Application {
 public:
  virtual ~Application() = default;
  // Asks the platform to end the application; the delegate's applicationShouldTerminate decides.
  virtual void terminate() = 0;
  // Answers a terminate request that the delegate answered with TerminateReply::later.
  virtual void replyToTerminate(bool terminate) = 0;
  // Ends the application without asking the delegate, with a failure exit status: for a launch
  // that cannot go on (a broken installation).
  virtual void exitAfterFailure() = 0;
  virtual ActivationPolicy activationPolicy() const = 0;
  // False when the platform refused the change (the policy is then unchanged).
  virtual bool setActivationPolicy(ActivationPolicy policy) = 0;
  virtual void activate() = 0;
  virtual bool isActive() const = 0;
  virtual bool isHidden() const = 0;
  virtual void hide() = 0;
  virtual void unhide() = 0;
  // The application's menu bar (or its accelerators where there is no global menu bar).
  virtual void setMainMenu(std::shared_ptr<Menu> menu) = 0;
  // The main menu's items changed (titles): read them again.
  virtual void menusChanged() = 0;
};

enum class TerminateReply { now, later, cancel };

// Called by the platform on the main thread.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual void applicationDidFinishLaunching() = 0;
  // A terminate request (menu, page, session end). `later` defers the answer to
  // Application::replyToTerminate.
  virtual TerminateReply applicationShouldTerminate() = 0;
  // The user re-opened the running application (Dock or taskbar entry); true lets the platform
  // do its default as well.
  virtual bool applicationShouldHandleReopen() = 0;
  virtual void applicationDidHide() = 0;
  // The menu of the Dock/taskbar entry, or none.
  virtual std::shared_ptr<Menu> applicationDockMenu() = 0;
  // The display went away (its server ended): no window or page can be reached any more. The
  // delegate puts away what lives outside them and then answers with
  // Application::replyToTerminate(true); the application ends with a failure exit status.
  virtual void applicationLostDisplay() = 0;
};

}  // namespace velmira

// The workspace under GNOME Shell (mutter) on Wayland, through XWayland: one headless shell for
// the whole binary, clicks from a virtual pointer of the shell.
#include <gtest/gtest.h>

#include <memory>

#include "platform/linux/compositors/pass_through_checks.h"
#include "testing/codex_peers.h"

namespace velmira::gtk::compositors {
namespace {

std::unique_ptr<velmira::testing::GnomeShellSession> gShell;
std::string gStartError;

class GnomeShellEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    try {
      gShell = std::make_unique<velmira::testing::GnomeShellSession>();
    } catch (const std::exception& e) {
      gStartError = e.what();
      return;
    }
    ::setenv("DISPLAY", gShell->x11Display().c_str(), 1);
    if (!gShell->xauthority().empty()) ::setenv("XAUTHORITY", gShell->xauthority().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    if (!gtk_init_check(nullptr, nullptr)) gStartError = "no X display from GNOME Shell";
  }
  void TearDown() override { gShell.reset(); }
};

const bool kRegistered =
    (::testing::AddGlobalTestEnvironment(new GnomeShellEnvironment), true);

TEST(GnomeShellWayland, ClicksFollowTheCardThroughShowsHidesAndRegionChanges) {
  if (!gShell || !gStartError.empty()) VELMIRA_MISSING_PEER() << "GNOME Shell 43 (headless, with XWayland): " << gStartError;
  PassThroughScene scene(gShell->clientEnvironment(),
                         [](int x, int y) { gShell->click(x, y); });
  checkPassThrough(scene);
}

}  // namespace
}  // namespace velmira::gtk::compositors

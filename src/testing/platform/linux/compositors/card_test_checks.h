// For the compositor tests: the built bundle with a test page whose card has a known colour,
// over a window of another known colour, checked in the compositor's own screenshots: what the
// user sees of the real web view.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "testing/platform/linux/compositor_session.h"
#include "testing/temp_dir.h"

namespace velmira::gtk::compositors {

struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// A PNG file as pixels; throws when it cannot be read.
Pixbuf loadPng(const std::filesystem::path& file);

// A connection to the session bus at `busAddress` (the caller unrefs it); throws when there is
// none.
GDBusConnection* connectToBus(const std::string& busAddress);

// KWin's own screenshot of `area` of its output, by default the whole 1920x1080 (its ScreenShot2
// interface on the session bus at `busAddress`): what the user sees, which X cannot tell under
// XWayland.
Pixbuf kwinScreenshot(const std::string& busAddress,
                      const GdkRectangle& area = GdkRectangle{0, 0, 1920, 1080});

// The X server's root window: on X11 what the screen shows, composited or not.
Pixbuf rootWindowImage();

// The desktop under test: the bundle's environment (its display), the compositor's screenshot
// and a click injected by the compositor at screen pixels.
struct CardDesktop {
  std::map<std::string, std::string> environment;
  std::function<Pixbuf()> screenshot;
  std::function<void(int, int)> click;
  // sway places the window where it likes and ignores its moves: the card is then drawn where
  // the window is. Elsewhere it must be where the page puts it.
  bool cardFollowsWindow = false;
};

// Starts the built bundle with the card page (its first start keeps the workspace hidden), over
// a window that covers the screen; shows the workspace by a second start, hides it, shows it
// again, moves the card and drags the workspace, and after each step expects the card's pixels
// where the page puts it and the window below everywhere else.
void checkCardIsDrawn(const CardDesktop& desktop);

}  // namespace velmira::gtk::compositors

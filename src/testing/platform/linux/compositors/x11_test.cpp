// The workspace on X11: a private Xvfb for the binary, with no compositing manager and with
// xcompmgr, clicks from the server's test extension (xdotool). Without a compositor nothing is
// transparent, so what the workspace shows outside the page's surfaces must be what is below.
#include <gtest/gtest.h>

#include <memory>

#include "testing/codex_peers.h"
#include "testing/platform/linux/compositors/card_test_checks.h"
#include "testing/platform/linux/compositors/pass_through_test_checks.h"
#include "testing/platform/linux/xvfb_test_display.h"

// Last: the X11 headers' macros collide with names in the others.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace velmira::gtk::compositors {
namespace {

std::unique_ptr<velmira::testing::XvfbDisplay> gDisplay;

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gDisplay = std::make_unique<velmira::testing::XvfbDisplay>("1920x1080x24");
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  }
  void TearDown() override { gDisplay.reset(); }
};

const bool kRegistered = (::testing::AddGlobalTestEnvironment(new XvfbEnvironment), true);

void click(int x, int y) {
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y)}));
  velmira::testing::settle(50ms);
  ASSERT_TRUE(xdotool({"click", "1"}));
}

std::map<std::string, std::string> recorderEnvironment() {
  return {{"GDK_BACKEND", "x11"}, {"DISPLAY", gDisplay->name()}};
}

Display* xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// Runs first, before GDK has looked for a window manager: the root window claims one that
// lists the hidden state and never acts on a request, as a tiling window manager does.
TEST(X11IgnoredIconify, AHideTheWindowManagerIgnoresUnmapsTheWindow) {
  Display* dpy = xdisplay();
  const ::Window root = DefaultRootWindow(dpy);
  const ::Window check = XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0);
  const Atom checkAtom = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  XChangeProperty(dpy, root, checkAtom, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&check), 1);
  XChangeProperty(dpy, check, checkAtom, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&check), 1);
  const Atom supported[] = {XInternAtom(dpy, "_NET_WM_STATE", False),
                            XInternAtom(dpy, "_NET_WM_STATE_HIDDEN", False)};
  XChangeProperty(dpy, root, XInternAtom(dpy, "_NET_SUPPORTED", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(supported), 2);
  XSync(dpy, False);

  GtkApplicationPort app;
  app.setNeedsTaskbarEntry(true);  // hidden means iconified where a taskbar can show it
  QuietDelegate delegate;
  GtkDesktopWindow window({Rect{0, 0, 1920, 1080}, "Velmira"}, delegate, app);
  window.makeKeyAndOrderFront();
  ASSERT_TRUE(runUntil([&] { return window.isVisible(); }, 60s));

  // Fixed in size, so that a tiling window manager floats it over the whole output.
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(
      XGetWMNormalHints(dpy, GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window.gtkWindow()))),
                        &hints, &supplied));
  EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
  EXPECT_EQ(hints.min_width, 1920);
  EXPECT_EQ(hints.max_width, 1920);
  EXPECT_EQ(hints.min_height, 1080);
  EXPECT_EQ(hints.max_height, 1080);

  window.orderOut();
  EXPECT_TRUE(runUntil([&] { return !gtk_widget_get_mapped(GTK_WIDGET(window.gtkWindow())); }, 10s))
      << "the workspace stays on the screen when the window manager ignores the iconify request";
  EXPECT_FALSE(window.isVisible());
  window.makeKeyAndOrderFront();
  EXPECT_TRUE(runUntil([&] { return window.isVisible(); }, 60s)) << "shown again after the hide";

  XDeleteProperty(dpy, root, checkAtom);
  XDeleteProperty(dpy, root, XInternAtom(dpy, "_NET_SUPPORTED", False));
  XDestroyWindow(dpy, check);
  XSync(dpy, False);
}

// The X window's place and size on the screen, in pixels.
GdkRectangle xGeometry(GtkDesktopWindow& window) {
  Display* dpy = xdisplay();
  const ::Window xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window.gtkWindow())));
  ::Window root = 0, child = 0;
  int x = 0, y = 0, rootX = 0, rootY = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  XGetGeometry(dpy, xid, &root, &x, &y, &width, &height, &border, &depth);
  XTranslateCoordinates(dpy, xid, root, 0, 0, &rootX, &rootY, &child);
  return {rootX, rootY, static_cast<int>(width), static_cast<int>(height)};
}

::testing::AssertionResult geometryIs(GtkDesktopWindow& window, GdkRectangle expected) {
  GdkRectangle is{};
  if (runUntil(
          [&] {
            is = xGeometry(window);
            return gdk_rectangle_equal(&is, &expected);
          },
          10s))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the window lies at " << is.x << "," << is.y << " " << is.width << "x" << is.height;
}

// Compositors that ignore input shapes see only the window's bounds: those are the page's
// surfaces while clicks pass through, and the whole frame while the page takes every click.
TEST(X11Bounds, TheWindowCoversThePageSurfacesOnlyWhileClicksPassThrough) {
  GtkApplicationPort app;
  QuietDelegate delegate;
  GtkDesktopWindow window({Rect{0, 0, 1920, 1080}, "Velmira"}, delegate, app);
  window.setPageRegions({Rect{1500, 800, 300, 200}}, false);
  window.makeKeyAndOrderFront();
  ASSERT_TRUE(runUntil([&] { return window.isVisible(); }, 60s));
  EXPECT_TRUE(geometryIs(window, {1500, 800, 300, 200})) << "shown with a card";
  // The position the size hints mark as the user's is the window's own, not stack garbage.
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(
      xdisplay(), GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window.gtkWindow()))), &hints,
      &supplied));
  EXPECT_TRUE(hints.flags & USPosition);
  EXPECT_EQ(hints.x, 1500);
  EXPECT_EQ(hints.y, 800);
  // The page's frame and coordinates stay those of the whole screen.
  EXPECT_EQ(window.frame(), (Rect{0, 0, 1920, 1080}));
  ASSERT_TRUE(xdotool({"mousemove", "1550", "850"}));
  EXPECT_TRUE(runUntil(
      [&] {
        return window.pointerLocation() == Point{1550, 230};
      },
      10s))
      << window.pointerLocation().x << "," << window.pointerLocation().y;

  struct Step {
    std::vector<Rect> regions;
    bool takesAll;
    GdkRectangle bounds;
    const char* what;
  };
  const Step steps[] = {
      {{Rect{1000, 100, 300, 200}}, false, {1000, 100, 300, 200}, "the card moved"},
      {{Rect{1000, 100, 300, 200}}, true, {0, 0, 1920, 1080}, "the page holds the pointer"},
      {{Rect{1000, 100, 300, 200}, Rect{1500, 800, 300, 200}},
       false,
       {1000, 100, 800, 900},
       "two surfaces"},
      {{Rect{1800, 1000, 400, 200}}, false, {1800, 1000, 120, 80}, "a card partly off the page"},
      {{Rect{2000, 1200, 100, 100}}, false, {0, 0, 1920, 1080}, "no surface on the page"},
  };
  for (const Step& step : steps) {
    window.setPageRegions(step.regions, step.takesAll);
    EXPECT_TRUE(geometryIs(window, step.bounds)) << step.what;
  }

  // A hidden window comes back with the bounds it was given meanwhile.
  window.orderOut();
  window.setPageRegions({Rect{1500, 800, 300, 200}}, false);
  window.makeKeyAndOrderFront();
  ASSERT_TRUE(runUntil([&] { return window.isVisible(); }, 60s));
  EXPECT_TRUE(geometryIs(window, {1500, 800, 300, 200})) << "shown again";
}

TEST(X11WithoutCompositor, ClicksFollowTheCardAndNothingElseIsPainted) {
  PassThroughScene scene(recorderEnvironment(), click);
  checkPassThrough(scene, false);
  // The card's last place was (1000, 100) and (1500, 800); the X11 window lies at the top left.
  EXPECT_EQ(scene.pixelAt(300, 350), 0x00ff00u) << "the X11 window below shows through";
  EXPECT_NE(scene.pixelAt(900, 600), 0x000000u) << "the recorder below shows through";
}

TEST(X11WithXcompmgr, ClicksFollowTheCardAndTheRestIsTransparent) {
  velmira::testing::TestChild xcompmgr({"xcompmgr"}, {{"DISPLAY", gDisplay->name()}});
  ASSERT_TRUE(runUntil([] { return gdk_screen_is_composited(gdk_screen_get_default()); }, 60s))
      << "xcompmgr did not take the screen";
  PassThroughScene scene(recorderEnvironment(), click);
  checkPassThrough(scene);
  EXPECT_EQ(scene.pixelAt(300, 350), 0x00ff00u) << "the X11 window below shows through";
  // Between the two surfaces, inside the window's bounds: transparent too.
  EXPECT_NE(scene.pixelAt(1100, 600), 0x000000u) << "the window paints between the surfaces";
}

// The real bundle's page on the screen, without a compositor and with xcompmgr.
TEST(X11WithoutCompositor, TheCardIsDrawnThroughShowsAHideAMoveAndADrag) {
  checkCardIsDrawn({{{"DISPLAY", gDisplay->name()}}, rootWindowImage, click});
}

TEST(X11WithXcompmgr, TheCardIsDrawnThroughShowsAHideAMoveAndADrag) {
  velmira::testing::TestChild xcompmgr({"xcompmgr"}, {{"DISPLAY", gDisplay->name()}});
  ASSERT_TRUE(runUntil([] { return gdk_screen_is_composited(gdk_screen_get_default()); }, 60s))
      << "xcompmgr did not take the screen";
  checkCardIsDrawn({{{"DISPLAY", gDisplay->name()}}, rootWindowImage, click});
}

// A drag moved the frame right and down, partly off the screen; a sheet then opened. While it is
// up the workspace takes every click, also in the strips above and left of the moved frame (the
// modal sheet takes the page's events: what counts is that they reach the application).
TEST(X11WithXcompmgr, ASheetAfterADragTakesTheClicksBesideTheMovedFrame) {
  velmira::testing::TestChild xcompmgr({"xcompmgr"}, {{"DISPLAY", gDisplay->name()}});
  ASSERT_TRUE(runUntil([] { return gdk_screen_is_composited(gdk_screen_get_default()); }, 60s))
      << "xcompmgr did not take the screen";
  PassThroughScene scene(recorderEnvironment(), click);
  ASSERT_TRUE(scene.showBelow());
  scene.setRegions({Rect{1500, 800, 300, 200}});
  scene.show();
  // Screen coordinates grow upwards: the frame's top left is now at (300, 200) on the screen.
  scene.window().setFrame(Rect{300, -200, 1920, 1080});
  GtkWidget* sheet = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(sheet), 1200, 700);
  gtk_window_set_default_size(GTK_WINDOW(sheet), 200, 100);
  scene.window().beginSheet(sheet, GTK_WINDOW(sheet));
  gtk_widget_show(sheet);
  scene.setTakesAllClicks(true);  // as the shell asks while a sheet is up
  EXPECT_TRUE(geometryIs(scene.window(), {0, 0, 1920, 1080})) << "with the sheet up";
  int received = 0;
  g_signal_connect(sheet, "button-press-event", G_CALLBACK(countPress), &received);
  for (const auto& [x, y] : {std::pair{900, 100}, std::pair{150, 650}}) {
    const int before = received;
    click(x, y);
    EXPECT_TRUE(runUntil([&] { return received > before; }, 5s))
        << "a click at " << x << "," << y << " passed the workspace while the sheet was up";
  }
  scene.window().endSheet(sheet);
  gtk_widget_destroy(sheet);
}

}  // namespace
}  // namespace velmira::gtk::compositors

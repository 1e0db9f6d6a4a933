// The workspace window on a real X server: geometry in y-up screen coordinates, the pointer read
// outside events, and click-through by input shape (clicks sent with xdotool).
#include "platform/linux/gtk_desktop_window.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "platform/linux/gtk_application_port.h"
#include "platform/linux/gtk_screens.h"
#include "testing/platform/linux/gtk_test_environment.h"

// Last: the X11 headers' macros collide with names in the others.
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace velmira::gtk {
namespace {

using velmira::testing::runUntil;

class NullWindowDelegate : public WindowDelegate {
 public:
  bool windowShouldClose() override {
    ++closeRequests;
    return false;
  }
  void windowDidResignKey() override {}
  int closeRequests = 0;
};

using testing::xdotool;

gboolean countPress(GtkWidget*, GdkEventButton*, gpointer counter) {
  ++*static_cast<int*>(counter);
  return TRUE;
}

// A plain window that records the clicks reaching it.
GtkWidget* clickRecorder(int* counter, int x, int y, int width, int height) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_move(GTK_WINDOW(window), x, y);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(window, "button-press-event", G_CALLBACK(countPress), counter);
  return window;
}

// Whether the X server puts the pointer over `widget`'s window: it honours input shapes, so
// this holds once a shape or a mapping has taken effect. Waits up to a generous failure limit.
bool awaitPointerOver(GtkWidget* widget) {
  return runUntil(
      [&] {
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        GdkWindow* at =
            gdk_device_get_window_at_position(gdk_seat_get_pointer(seat), nullptr, nullptr);
        return at && gdk_window_get_toplevel(at) == gtk_widget_get_window(widget);
      },
      std::chrono::seconds(60));
}

TEST(GtkScreens, PrimaryMonitorInYUpCoordinates) {
  GtkScreens screens;
  const auto list = screens.screens();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].frame, (Rect{0, 0, 1280, 800}));
  EXPECT_EQ(screens.mainScreen(), list[0]);
  // One conversion, both ways: the top-left pixel row of the monitor is y = 800 downwards.
  EXPECT_EQ(ScreenSpace::fromGdk(GdkRectangle{10, 0, 100, 50}), (Rect{10, 750, 100, 50}));
  const GdkRectangle back = ScreenSpace::toGdk(Rect{10, 750, 100, 50});
  EXPECT_EQ(back.x, 10);
  EXPECT_EQ(back.y, 0);
  EXPECT_EQ(back.width, 100);
  EXPECT_EQ(back.height, 50);
  ASSERT_TRUE(xdotool({"mousemove", "40", "30"}));
  EXPECT_EQ(screens.pointerLocation(), (Point{40, 770}));
}

TEST(GtkDesktopWindow, ClicksPassThroughOnlyWhileIgnoring) {
  int below = 0, taken = 0;
  GtkWidget* under = clickRecorder(&below, 0, 0, 1280, 800);
  gtk_widget_show_all(under);
  ASSERT_TRUE(xdotool({"mousemove", "100", "50"}));
  ASSERT_TRUE(awaitPointerOver(under));

  GtkApplicationPort app;
  NullWindowDelegate delegate;
  // 400 × 300 at the top-left corner of the screen, in y-up coordinates.
  GtkDesktopWindow window({Rect{0, 500, 400, 300}, "Velmira"}, delegate, app);
  gtk_widget_add_events(GTK_WIDGET(window.gtkWindow()), GDK_BUTTON_PRESS_MASK);
  g_signal_connect(window.gtkWindow(), "button-press-event", G_CALLBACK(countPress), &taken);
  EXPECT_FALSE(window.isVisible());
  window.makeKeyAndOrderFront();
  ASSERT_TRUE(runUntil([&] { return window.isVisible(); }, std::chrono::seconds(60)));
  GtkWidget* workspace = GTK_WIDGET(window.gtkWindow());
  ASSERT_TRUE(awaitPointerOver(workspace));
  EXPECT_TRUE(runUntil(
      [&] {
        return window.frame() == Rect{0, 500, 400, 300};
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(window.screen().has_value(), true);
  EXPECT_EQ(window.screen()->frame, (Rect{0, 0, 1280, 800}));

  // Window coordinates: from the bottom-left corner, y up.
  EXPECT_EQ(window.pointerLocation(), (Point{100, 250}));

  ASSERT_TRUE(xdotool({"click", "1"}));
  ASSERT_TRUE(runUntil([&] { return taken == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(below, 0);

  window.setIgnoresMouseEvents(true);
  ASSERT_TRUE(awaitPointerOver(under));
  ASSERT_TRUE(xdotool({"click", "1"}));
  ASSERT_TRUE(runUntil([&] { return below == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(taken, 1);

  window.setIgnoresMouseEvents(false);
  ASSERT_TRUE(awaitPointerOver(workspace));
  ASSERT_TRUE(xdotool({"click", "1"}));
  ASSERT_TRUE(runUntil([&] { return taken == 2; }, std::chrono::seconds(60)));
  EXPECT_EQ(below, 1);

  // Without a window manager that can iconify, hiding unmaps the window.
  window.orderOut();
  EXPECT_FALSE(window.isVisible());
  gtk_widget_destroy(under);
}

// The part of `window` that takes clicks, in pixels: its size within its input shape.
long inputArea(GtkDesktopWindow& window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.gtkWindow()));
  if (!gdk) return 0;
  Display* dpy = GDK_WINDOW_XDISPLAY(gdk);
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(dpy, GDK_WINDOW_XID(gdk), ShapeInput, &count, &ordering);
  long area = 0;
  for (int i = 0; i < count; ++i) area += long(rects[i].width) * rects[i].height;
  if (rects) XFree(rects);
  return std::min(area, long(gdk_window_get_width(gdk)) * gdk_window_get_height(gdk));
}

// The window follows the page's regions by itself, so nothing reads the pointer for it: a sheet
// takes every click as soon as it begins, with no later look at the pointer rule.
TEST(GtkDesktopWindow, ASheetTakesEveryClickFromItsStart) {
  GtkApplicationPort app;
  NullWindowDelegate delegate;
  GtkDesktopWindow window({Rect{0, 0, 1280, 800}, "Velmira"}, delegate, app);
  EXPECT_TRUE(window.appliesPageRegions());
  window.setPageRegions({Rect{0, 0, 100, 100}}, false);
  window.makeKeyAndOrderFront();
  ASSERT_TRUE(runUntil([&] { return window.isVisible(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(runUntil([&] { return inputArea(window) == 100 * 100; }, std::chrono::seconds(60)));
  const int sheet = 0;
  window.beginSheet(&sheet, nullptr);
  EXPECT_TRUE(runUntil([&] { return inputArea(window) == 1280 * 800; }, std::chrono::seconds(60)))
      << "while a sheet is up: " << inputArea(window);
  window.endSheet(&sheet);
  EXPECT_TRUE(runUntil([&] { return inputArea(window) == 100 * 100; }, std::chrono::seconds(60)))
      << "once the sheet ended: " << inputArea(window);
  window.orderOut();
}

TEST(GtkDesktopWindow, CloseRequestAsksTheDelegate) {
  GtkApplicationPort app;
  NullWindowDelegate delegate;
  GtkDesktopWindow window({Rect{0, 0, 200, 200}, "Velmira"}, delegate, app);
  window.makeKeyAndOrderFront();
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window =
      GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window.gtkWindow()))));
  gtk_main_do_event(event);
  gdk_event_free(event);
  EXPECT_EQ(delegate.closeRequests, 1);
  EXPECT_TRUE(window.isVisible());
}

// A window manager that can iconify, for as long as the test runs.
class WindowManager {
 public:
  WindowManager() {
    gchar* argv[] = {const_cast<gchar*>("openbox"), const_cast<gchar*>("--sm-disable"),
                     const_cast<gchar*>("--config-file"), const_cast<gchar*>("/dev/null"), nullptr};
    g_spawn_async(
        nullptr, argv, nullptr,
        GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
        nullptr, nullptr, &pid_, nullptr);
  }
  ~WindowManager() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // The tests after this one run without it: wait until it has left the screen.
    runUntil([] { return !canIconify(); }, std::chrono::seconds(60));
    g_spawn_close_pid(pid_);
  }
  bool up() const {
    return pid_ > 0 && runUntil([] { return canIconify(); }, std::chrono::seconds(60));
  }

 private:
  static bool canIconify() {
    return gdk_x11_screen_supports_net_wm_hint(
        gdk_screen_get_default(), gdk_atom_intern_static_string("_NET_WM_STATE_HIDDEN"));
  }
  GPid pid_ = 0;
};

// Whether the window manager holds the window iconified (its WM_STATE is IconicState, 3).
bool heldIconic(GtkDesktopWindow& window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.gtkWindow()));
  if (!gdk) return false;
  const GdkAtom wmState = gdk_atom_intern_static_string("WM_STATE");
  GdkAtom type = nullptr;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  const bool read =
      gdk_property_get(gdk, wmState, wmState, 0, 2, FALSE, &type, &format, &length, &data);
  // Format 32 comes as longs.
  const bool iconic = read && data && format == 32 && length >= static_cast<gint>(sizeof(long)) &&
                      reinterpret_cast<const long*>(data)[0] == 3;
  g_free(data);
  return iconic;
}

GdkWindowState stateOf(GtkDesktopWindow& window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.gtkWindow()));
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

// Shown as a user sees it: mapped, neither iconified nor withdrawn.
bool shown(GtkDesktopWindow& window) {
  return window.isVisible() && gtk_widget_get_mapped(GTK_WIDGET(window.gtkWindow())) &&
         !(stateOf(window) & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN));
}

// The cases that need a window manager share one.
class GtkDesktopWindowManaged : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { manager_ = new WindowManager; }
  static void TearDownTestSuite() {
    delete manager_;
    manager_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(manager_->up()); }

  static WindowManager* manager_;
};
WindowManager* GtkDesktopWindowManaged::manager_ = nullptr;

TEST_F(GtkDesktopWindowManaged, PresentingWhileTheTaskbarEntryGoesAwayEndsShown) {
  GtkApplicationPort app;
  NullWindowDelegate delegate;
  GtkDesktopWindow window({Rect{0, 0, 200, 200}, "Velmira"}, delegate, app);
  // Hidden with a taskbar entry: iconified, by the window manager.
  app.setNeedsTaskbarEntry(true);
  ASSERT_TRUE(runUntil([&] { return heldIconic(window) && !window.isVisible(); },
                       std::chrono::seconds(60)));
  // The workspace is presented, and before the window manager has answered, a status area
  // comes up and takes the taskbar entry away: the window must still come up.
  window.makeKeyAndOrderFront();
  app.setNeedsTaskbarEntry(false);
  EXPECT_TRUE(runUntil([&] { return shown(window); }, std::chrono::seconds(30)));
}

// A show soon after a hide, while the hide still gives the window manager its grace to
// iconify, ends that hide: once the grace is over the window is still shown, not unmapped.
// The window manager here iconifies at once, so the show comes well within the grace.
TEST_F(GtkDesktopWindowManaged, AShowSoonAfterAHideStaysShown) {
  GtkApplicationPort app;
  NullWindowDelegate delegate;
  GtkDesktopWindow window({Rect{0, 0, 200, 200}, "Velmira"}, delegate, app);
  app.setNeedsTaskbarEntry(true);
  ASSERT_TRUE(runUntil([&] { return heldIconic(window) && !window.isVisible(); },
                       std::chrono::seconds(60)));
  window.makeKeyAndOrderFront();
  ASSERT_TRUE(runUntil([&] { return shown(window); }, std::chrono::seconds(30)));
  window.orderOut();
  ASSERT_TRUE(runUntil([&] { return heldIconic(window) && !window.isVisible(); },
                       std::chrono::seconds(30)));
  window.makeKeyAndOrderFront();
  // Past the hide's grace (half a second), once the window manager has shown it again.
  ASSERT_TRUE(runUntil([&] { return shown(window); }, std::chrono::seconds(30)));
  runUntil([] { return false; }, std::chrono::milliseconds(700));
  EXPECT_TRUE(runUntil([&] { return shown(window); }, std::chrono::seconds(10)));
  EXPECT_TRUE(window.isVisible());
}

}  // namespace
}  // namespace velmira::gtk

// The workspace window on a real X server: geometry in y-up screen coordinates, the pointer read
// outside events, and click-through by input shape (clicks sent with xdotool).
#include "platform/linux/gtk_desktop_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/gtk_application_port.h"
#include "platform/linux/gtk_screens.h"
#include "platform/linux/gtk_test_environment.h"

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

bool xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gint status = -1;
  const gboolean ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                    nullptr, nullptr, nullptr, &status, nullptr);
  return ran && g_spawn_check_wait_status(status, nullptr);
}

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

}  // namespace
}  // namespace velmira::gtk

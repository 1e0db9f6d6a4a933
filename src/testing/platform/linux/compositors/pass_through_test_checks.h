// For the compositor tests: the workspace window over another client's window (Wayland-native
// where there is Wayland) and an X11 window that record their clicks, handed what the shell hands
// it (the page's regions and whether it takes every click, again on the shell's 60 Hz timer),
// with clicks injected by the compositor under test.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/gtk_application_port.h"
#include "platform/linux/gtk_desktop_window.h"
#include "platform/linux/gtk_screens.h"
#include "testing/platform/linux/compositor_session.h"
#include "testing/platform/linux/gtk_waits.h"

namespace velmira::gtk::compositors {

using namespace std::chrono_literals;

using testing::runUntil;
using testing::xdotool;

// Makes this process a GTK client of a compositor's XWayland `display` (and nothing else of the
// session: no bus, no settings daemon); empty when it is, else why not.
inline std::string becomeClientOf(const std::string& display, const std::string& xauthority,
                                  const std::string& compositor) {
  ::setenv("DISPLAY", display.c_str(), 1);
  if (!xauthority.empty()) ::setenv("XAUTHORITY", xauthority.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  if (gtk_init_check(nullptr, nullptr)) return "";
  return "no X display from " + compositor + " (" + display + ")";
}

class QuietDelegate : public WindowDelegate {
 public:
  bool windowShouldClose() override { return false; }
  void windowDidResignKey() override {}
};

inline gboolean countPress(GtkWidget*, GdkEventButton* event, gpointer counter) {
  if (event->type == GDK_BUTTON_PRESS) ++*static_cast<int*>(counter);
  return FALSE;
}

// The scene: the workspace over the whole output, an X11 window below it at the top left and
// the click recorder, another client's window (Wayland-native where there is Wayland), below
// both. `click` injects a click at screen pixels.
inline gboolean keepAbove(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  return FALSE;
}

inline gboolean paintGreen(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgb(cr, 0, 1, 0);
  cairo_paint(cr);
  return TRUE;
}

class PassThroughScene {
 public:
  PassThroughScene(std::map<std::string, std::string> clientEnv,
                   std::function<void(int, int)> click)
      : click_(std::move(click)), recorder_(std::move(clientEnv)) {
    const Rect screen = GtkScreens().screens().at(0).frame;
    window_ = std::make_unique<GtkDesktopWindow>(WindowSpec{screen, "Velmira"}, delegate_, app_);
    gtk_widget_add_events(GTK_WIDGET(window_->gtkWindow()), GDK_BUTTON_PRESS_MASK);
    g_signal_connect(window_->gtkWindow(), "button-press-event", G_CALLBACK(countPress), &page_);
    // The windows below rise when clicked; the workspace stays over them so that every click
    // tests its shape, not the stacking.
    gtk_window_set_keep_above(window_->gtkWindow(), TRUE);
    // A window manager drops the state when the window is withdrawn (to be mapped again).
    g_signal_connect(window_->gtkWindow(), "map-event", G_CALLBACK(keepAbove), nullptr);
    x11_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(x11_), FALSE);
    gtk_window_move(GTK_WINDOW(x11_), 100, 200);
    gtk_window_set_default_size(GTK_WINDOW(x11_), 400, 300);
    gtk_widget_add_events(x11_, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(x11_, "button-press-event", G_CALLBACK(countPress), &x11Presses_);
    gtk_widget_set_app_paintable(x11_, TRUE);
    g_signal_connect(x11_, "draw", G_CALLBACK(paintGreen), nullptr);
    // Over the Wayland window whichever of them a click raised.
    gtk_window_set_keep_above(GTK_WINDOW(x11_), TRUE);
    timer_ = g_timeout_add(16, onTick, this);
  }
  ~PassThroughScene() {
    g_source_remove(timer_);
    window_.reset();
    gtk_widget_destroy(x11_);
  }

  GtkDesktopWindow& window() { return *window_; }
  GtkApplicationPort& app() { return app_; }

  // The page's top left on the screen: the window may cover only part of the page.
  std::pair<int, int> pageOrigin() const {
    const GdkRectangle frame = ScreenSpace::toGdk(window_->frame());
    return {frame.x, frame.y};
  }

  // The screen's pixel at (x, y) in the workspace's page coordinates, as 0xRRGGBB.
  unsigned pixelAt(int x, int y) {
    const auto [originX, originY] = pageOrigin();
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(gdk_get_default_root_window(), originX + x, originY + y, 1, 1);
    if (!shot) return 0xffffffffu;
    const guchar* p = gdk_pixbuf_read_pixels(shot);
    const unsigned rgb = (unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2];
    g_object_unref(shot);
    return rgb;
  }

  // Brings up the windows below; false when one does not appear.
  bool showBelow() {
    if (!recorder_.awaitReady(60s)) return false;
    gtk_widget_show_all(x11_);
    if (!runUntil([&] { return gtk_widget_get_mapped(x11_); }, 60s)) return false;
    velmira::testing::settle(500ms);
    // Both take a click before the workspace covers them: what reaches them later came through.
    // The first click on a freshly mapped window can be lost (it gets the pointer's focus on
    // it), so each gets a few tries, as a user would.
    const auto reaches = [&](int x, int y, const std::function<int()>& counter) {
      for (int attempt = 0; attempt < 3; ++attempt) {
        const int before = counter();
        click_(x, y);
        if (runUntil([&] { return counter() != before; }, 3s)) return true;
      }
      ADD_FAILURE() << "no click reached the window at " << x << "," << y;
      return false;
    };
    if (!reaches(900, 700, [&] { return recorder_.presses(); })) return false;
    if (!reaches(300, 400, [&] { return x11Presses_; })) return false;
    return true;
  }
  void show() {
    window_->makeKeyAndOrderFront();
    update();
    runUntil([&] { return window_->isVisible(); }, 60s);
    velmira::testing::settle(500ms);
  }
  void hide() {
    window_->orderOut();
    velmira::testing::settle(500ms);
  }
  void setRegions(std::vector<Rect> regions) {
    regions_ = std::move(regions);
    update();
    runUntil([&] { return window_->isVisible(); }, 10s);
    velmira::testing::settle(500ms);
  }
  // What the shell asks while the page holds the pointer, a drag runs or a sheet is up.
  void setTakesAllClicks(bool takesAll) {
    takesAll_ = takesAll;
    update();
    runUntil([&] { return window_->isVisible(); }, 10s);
    velmira::testing::settle(500ms);
  }

  // Clicks at (x, y) in page coordinates of the workspace (its top-left corner, y down) and
  // names what took the click: "page", "x11", "recorder" or "nothing".
  // A click that reaches nothing at all is tried again, twice: XWayland now and then loses the
  // press that follows a crossing from an X11 window to a Wayland one, and a lost click says
  // nothing of the shape. A click that reaches the wrong window is never retried.
  std::string clickAt(int x, int y) {
    std::string who;
    for (int attempt = 0; attempt < 3; ++attempt)
      if ((who = clickOnce(x, y)) != "nothing") break;
    return who;
  }

  // For a window manager that places the window where it likes and ignores its moves (sway
  // centres it): the page's surfaces are then drawn where the window is. Elsewhere they must be
  // where the page puts them, and a card click goes there.
  void setCardFollowsWindow(bool follows) { cardFollowsWindow_ = follows; }

  // Clicks the page's point (x, y) on one of its surfaces where it is shown.
  std::string clickOnCard(int x, int y) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_->gtkWindow()));
    if (!cardFollowsWindow_ || !gdk || regions_.empty() || takesAll_) return clickAt(x, y);
    int boxX = INT_MAX, boxY = INT_MAX;
    for (const Rect& r : regions_) {
      boxX = std::min(boxX, static_cast<int>(std::floor(r.x)));
      boxY = std::min(boxY, static_cast<int>(std::floor(r.y)));
    }
    GdkRectangle extents{};
    gdk_window_get_frame_extents(gdk, &extents);
    const auto [originX, originY] = pageOrigin();
    return clickAt(extents.x - originX + x - boxX, extents.y - originY + y - boxY);
  }

  std::string clickOnce(int x, int y) {
    const auto [originX, originY] = pageOrigin();
    const int page = page_, x11 = x11Presses_, recorder = recorder_.presses();
    click_(originX + x, originY + y);
    const auto changed = [&] {
      return page_ != page || x11Presses_ != x11 || recorder_.presses() != recorder;
    };
    runUntil(changed, 5s);
    velmira::testing::settle(200ms);  // a second receiver would be a fault too
    std::string who;
    if (page_ != page) who += "page";
    if (x11Presses_ != x11) who += who.empty() ? "x11" : "+x11";
    if (recorder_.presses() != recorder) who += who.empty() ? "recorder" : "+recorder";
    return who.empty() ? "nothing" : who;
  }

 private:
  // What the shell hands the window on every change and timer tick, once the page has given its
  // regions (before that the window takes every click). When to take every click is the shell's
  // rule (Desktop::updateMouse, tested with the shell); the port's input shape is then the
  // regions' union, so the pointer's position, which the shell also passes on, decides nothing.
  void update() {
    if (regions_.empty()) return;
    window_->setPageRegions(regions_, takesAll_);
  }
  static gboolean onTick(gpointer self) {
    static_cast<PassThroughScene*>(self)->update();
    return G_SOURCE_CONTINUE;
  }

  std::function<void(int, int)> click_;
  velmira::testing::ClickRecorder recorder_;
  GtkApplicationPort app_;
  QuietDelegate delegate_;
  std::unique_ptr<GtkDesktopWindow> window_;
  GtkWidget* x11_ = nullptr;
  guint timer_ = 0;
  int page_ = 0, x11Presses_ = 0;
  std::vector<Rect> regions_;
  bool takesAll_ = false;
  bool cardFollowsWindow_ = false;
};

// Every order of show, hide, region change and "pointer-held" that the workspace goes through:
// clicks outside the card reach the window below it, clicks on the card reach the page.
// Without a compositor the window takes clicks only where it shows something (`composited`
// false): a hold keeps the press it began with, and an outside click still passes.
inline void checkPassThrough(PassThroughScene& scene, bool composited = true) {
  // Over the recorder only, and beside the page's surfaces wherever a window manager places the
  // window that covers them (sway centres it on the output).
  constexpr int kOutsideX = 540, kOutsideY = 600;
  ASSERT_TRUE(scene.showBelow());
  scene.setRegions({Rect{1500, 800, 300, 200}});
  scene.show();
  EXPECT_EQ(scene.clickOnCard(1650, 900), "page") << "on the card after the first show";
  // The X11 window first: a click on the recorder may raise it over the X11 one.
  EXPECT_EQ(scene.clickAt(300, 350), "x11") << "outside, over the X11 window";
  EXPECT_EQ(scene.clickAt(kOutsideX, kOutsideY), "recorder") << "outside, over the recorder";
  EXPECT_EQ(scene.clickOnCard(1650, 900), "page") << "on the card after clicks below";

  scene.setRegions({Rect{1000, 100, 300, 200}});
  EXPECT_EQ(scene.clickAt(1650, 900), "recorder") << "where the card was";
  EXPECT_EQ(scene.clickOnCard(1150, 200), "page") << "on the moved card";

  scene.setTakesAllClicks(true);  // the page holds the pointer
  EXPECT_EQ(scene.clickAt(kOutsideX, kOutsideY), composited ? "page" : "recorder")
      << "outside while the page holds the pointer";
  scene.setTakesAllClicks(false);
  EXPECT_EQ(scene.clickAt(kOutsideX, kOutsideY), "recorder") << "outside once the page lets go";
  EXPECT_EQ(scene.clickOnCard(1150, 200), "page") << "on the card once the page lets go";

  scene.hide();
  EXPECT_EQ(scene.clickOnCard(1150, 200), "recorder") << "on the hidden card";
  scene.show();
  EXPECT_EQ(scene.clickAt(kOutsideX, kOutsideY), "recorder") << "outside after a second show";
  EXPECT_EQ(scene.clickOnCard(1150, 200), "page") << "on the card after a second show";
  scene.setRegions({Rect{1000, 100, 300, 200}, Rect{1500, 800, 300, 200}});
  EXPECT_EQ(scene.clickOnCard(1650, 900), "page") << "on a second surface";
  EXPECT_EQ(scene.clickAt(kOutsideX, kOutsideY), "recorder") << "outside both surfaces";
}

}  // namespace velmira::gtk::compositors

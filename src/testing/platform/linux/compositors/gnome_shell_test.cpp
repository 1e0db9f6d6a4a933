// The workspace under GNOME Shell (mutter) on Wayland, through XWayland: one headless shell for
// the whole binary, clicks from a virtual pointer of the shell.
#include <gtest/gtest.h>

#include <memory>

#include "testing/codex_peers.h"
#include "testing/platform/linux/compositors/card_test_checks.h"
#include "testing/platform/linux/compositors/pass_through_test_checks.h"
#include "testing/platform/linux/compositors/shown_test_bundle.h"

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
    gStartError = becomeClientOf(gShell->x11Display(), gShell->xauthority(), "GNOME Shell");
  }
  void TearDown() override { gShell.reset(); }
};

const bool kRegistered = (::testing::AddGlobalTestEnvironment(new GnomeShellEnvironment), true);

TEST(GnomeShellWayland, ClicksFollowTheCardThroughShowsHidesAndRegionChanges) {
  if (!gShell || !gStartError.empty())
    VELMIRA_MISSING_PEER() << "GNOME Shell 43 (headless, with XWayland): " << gStartError;
  PassThroughScene scene(gShell->clientEnvironment(), [](int x, int y) { gShell->click(x, y); });
  checkPassThrough(scene);
}

// mutter places a window anew at its map: the card moved while the workspace was hidden is
// where the window comes back, and a hold that ends restores the pass-through.
TEST(GnomeShellWayland, ACardMovedWhileHiddenTakesItsClicksAtTheNextShow) {
  if (!gShell || !gStartError.empty())
    VELMIRA_MISSING_PEER() << "GNOME Shell 43 (headless, with XWayland): " << gStartError;
  PassThroughScene scene(gShell->clientEnvironment(), [](int x, int y) { gShell->click(x, y); });
  ASSERT_TRUE(scene.showBelow());
  scene.setRegions({Rect{1500, 800, 300, 200}});
  scene.show();
  scene.setTakesAllClicks(true);  // the page holds the pointer
  scene.hide();
  scene.setTakesAllClicks(false);
  scene.setRegions({Rect{1000, 100, 300, 200}});
  scene.show();
  EXPECT_EQ(scene.clickAt(1150, 200), "page") << "on the card moved while hidden";
  EXPECT_EQ(scene.clickAt(1650, 900), "recorder") << "where the card was before the hide";
  EXPECT_EQ(scene.clickAt(900, 600), "recorder") << "outside the card";
  scene.setTakesAllClicks(true);  // the page holds the pointer
  scene.setRegions({Rect{1500, 800, 300, 200}});
  scene.setTakesAllClicks(false);
  EXPECT_EQ(scene.clickAt(1650, 900), "page") << "on the card moved during a hold";
  EXPECT_EQ(scene.clickAt(1150, 200), "recorder") << "where the card was before the hold";
  // mutter kept the screen-sized window of the hold below its top bar: the page did not follow.
  EXPECT_EQ(scene.window().frame(), GtkScreens().screens().at(0).frame);
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(scene.window().gtkWindow())), &x, &y);
  EXPECT_EQ(x, 1500);
  EXPECT_EQ(y, 800);
}

// Switches to the workspace `index` (made when missing); answers the active one's index.
std::string activateWorkspace(int index) {
  const std::string i = std::to_string(index);
  return gShell->eval(
      "const wm = global.workspace_manager; while (wm.n_workspaces <= " + i +
      ") wm.append_new_workspace(false, global.get_current_time()); wm.get_workspace_by_index(" +
      i + ").activate(global.get_current_time()); String(wm.get_active_workspace_index())");
}

// For each window titled "Velmira": whether it is on the active workspace and on all of them.
std::string workspaceWindows() {
  return gShell->eval(
      "global.get_window_actors().map(a => a.meta_window).filter(w => w.get_title() === "
      "'Velmira').map(w => w.located_on_workspace(global.workspace_manager.get_active_workspace()) "
      "+ ':' + w.is_on_all_workspaces()).join(',')");
}

std::string activeWorkspace() {
  return gShell->eval("String(global.workspace_manager.get_active_workspace_index())");
}

// Without a status area the workspace is shown by a second start: from whichever workspace the
// user is on, it comes up there, and the user stays there.
TEST(GnomeShellWayland, TheShownWorkspaceIsOnTheCurrentWorkspace) {
  if (!gShell || !gStartError.empty())
    VELMIRA_MISSING_PEER() << "GNOME Shell 43 (headless, with XWayland): " << gStartError;
  GtkApplicationPort app;
  app.setNeedsTaskbarEntry(true);
  QuietDelegate delegate;
  GtkDesktopWindow window({GtkScreens().screens().at(0).frame, "Velmira"}, delegate, app);
  window.setPageRegions({Rect{1500, 800, 300, 200}}, false);
  for (const int workspace : {1, 0, 1}) {
    ASSERT_EQ(activateWorkspace(workspace), "\"" + std::to_string(workspace) + "\"");
    window.makeKeyAndOrderFront();
    ASSERT_TRUE(runUntil([&] { return window.isVisible(); }, 60s));
    std::string where;
    EXPECT_TRUE(runUntil([&] { return (where = workspaceWindows()) == "\"true:true\""; }, 10s))
        << "shown from workspace " << workspace << ": " << where;
    velmira::testing::settle(300ms);
    EXPECT_EQ(activeWorkspace(), "\"" + std::to_string(workspace) + "\"")
        << "showing the workspace switched the user's workspace";
    window.orderOut();
    ASSERT_TRUE(runUntil([&] { return !window.isVisible(); }, 10s));
  }
  activateWorkspace(0);
}

// The real bundle's page in GNOME Shell's own screenshot.
TEST(GnomeShellWayland, TheCardIsDrawnThroughShowsAHideAMoveAndADrag) {
  if (!gShell || !gStartError.empty())
    VELMIRA_MISSING_PEER() << "GNOME Shell 43 (headless, with XWayland): " << gStartError;
  checkCardIsDrawn({gShell->clientEnvironment(), [] { return loadPng(gShell->screenshot("card")); },
                    [](int x, int y) { gShell->click(x, y); }});
}

// Whether mutter stacks the workspace above the window titled `other` (its list runs from the
// bottom up), and which window has the
// keyboard focus, as the shell sees them.
std::string stackingAndFocus(const std::string& other) {
  return gShell->eval(
      "const t = global.display.sort_windows_by_stacking(global.display.list_all_windows())"
      ".map(w => w.get_title()); const f = global.display.focus_window; "
      "(t.lastIndexOf('Velmira') > t.indexOf('" +
      other + "') ? 'above' : 'below') + ':' + (f ? f.get_title() : 'none')");
}

// The user works in a Wayland-native window; a show (a second start, the status item's menu)
// brings the workspace above it, the user's window keeps the keyboard, and a click on the card
// reaches the workspace, at every show, however it was hidden.
TEST(GnomeShellWayland, EveryShowIsAboveTheFocusedWindowWhichKeepsTheKeyboard) {
  if (!gShell || !gStartError.empty())
    VELMIRA_MISSING_PEER() << "GNOME Shell 43 (headless, with XWayland): " << gStartError;
  velmira::testing::ClickRecorder recorder(gShell->clientEnvironment());
  ASSERT_TRUE(recorder.awaitReady(60s));
  for (const bool entry : {false, true}) {
    GtkApplicationPort app;
    QuietDelegate delegate;
    GtkDesktopWindow window({GtkScreens().screens().at(0).frame, "Velmira"}, delegate, app);
    app.setNeedsTaskbarEntry(entry);
    int pagePresses = 0;
    gtk_widget_add_events(GTK_WIDGET(window.gtkWindow()), GDK_BUTTON_PRESS_MASK);
    g_signal_connect(window.gtkWindow(), "button-press-event", G_CALLBACK(countPress),
                     &pagePresses);
    window.setPageRegions({Rect{1500, 800, 300, 200}}, false);
    for (int show = 1; show <= 2; ++show) {
      const std::string what =
          std::string(entry ? "iconified" : "unmapped") + ", show " + std::to_string(show);
      // The user's work: a click in the recorder, which then has the focus.
      const int before = recorder.presses();
      gShell->click(700, 500);
      ASSERT_TRUE(runUntil([&] { return recorder.presses() > before; }, 5s)) << what;
      ASSERT_TRUE(runUntil(
          [&] { return stackingAndFocus("click recorder").ends_with(":click recorder\""); }, 5s))
          << what;
      window.makeKeyAndOrderFront();
      ASSERT_TRUE(runUntil([&] { return window.isVisible(); }, 60s)) << what;
      // mutter restacks a window it did not focus some time after the map.
      velmira::testing::settle(500ms);
      EXPECT_EQ(stackingAndFocus("click recorder"), "\"above:click recorder\"") << what;
      const int pageBefore = pagePresses, recorderBefore = recorder.presses();
      gShell->click(1650, 900);
      EXPECT_TRUE(runUntil([&] { return pagePresses > pageBefore; }, 5s))
          << what << ": the click on the card did not reach the workspace";
      EXPECT_EQ(recorder.presses(), recorderBefore) << what << ": the card's click went below";
      EXPECT_TRUE(
          runUntil([&] { return stackingAndFocus("click recorder") == "\"above:Velmira\""; }, 5s))
          << what << ": the clicked card did not take the keyboard";
      window.orderOut();
      ASSERT_TRUE(runUntil([&] { return !window.isVisible(); }, 10s)) << what;
    }
  }
}

// Last in the binary (the shell does not come back): the shell ends under the shown workspace.
TEST(GnomeShellLostDisplay, VelmiraEndsAfterItsQuitWhenTheShellEndsUnderTheWorkspace) {
  if (!gShell || !gStartError.empty())
    VELMIRA_MISSING_PEER() << "GNOME Shell 43 (headless, with XWayland): " << gStartError;
  ShownBundle bundle(gShell->clientEnvironment());
  ASSERT_TRUE(bundle.start());
  checkLostDisplay(bundle, [] { gShell->kill(); });
}

}  // namespace
}  // namespace velmira::gtk::compositors

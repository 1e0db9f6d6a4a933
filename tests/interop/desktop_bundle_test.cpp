// The built bundle, end to end on a private X server (see desktop_fixture.h).
#include <sys/file.h>

#include "common/unique_fd.h"
#include "desktop_fixture.h"

namespace velmira::desktop_testing {
namespace {

TEST_F(DesktopBundle, ServesTheStartPageAndTrustsOnlyItsMainFrame) {
  auto app = launch();
  auto loaded = reports_.await("loaded");
  ASSERT_TRUE(loaded) << log();
  EXPECT_EQ((*loaded)["url"], "velmira://desktop/index.html");
  EXPECT_EQ((*loaded)["contentType"], "text/html");
  EXPECT_EQ((*loaded)["charset"], "UTF-8");
  EXPECT_EQ((*loaded)["servedType"], "text/html; charset=utf-8");

  auto bridge = reports_.await("bridge");
  ASSERT_TRUE(bridge) << log();
  // Main-frame requests get their reply records: a value, or an error record that resolves.
  EXPECT_EQ((*bridge)["hash"], (json{{"value", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="}}));
  EXPECT_EQ((*bridge)["entry"], (json{{"value", "menuBar"}}));
  EXPECT_EQ(
      (*bridge)["malformed"],
      (json{{"error", "TypeError"}, {"message", "Velmira could not complete the operation."}}));
  // The sub-frame's request is refused before dispatch: its promise rejects.
  EXPECT_EQ((*bridge)["frame"], (json{{"rejected", "Untrusted request."}}));

  // 40 ticks of 50 ms in 2 s unthrottled; WebKit's hidden-page throttling leaves under 10.
  auto ticks = reports_.await("ticks");
  ASSERT_TRUE(ticks) << log();
  EXPECT_GT((*ticks)["ticks"].get<int>(), 20);

  // The page's "ai" status reaches the bundle's companion and answers its snapshot.
  auto ai = reports_.await("ai");
  ASSERT_TRUE(ai) << log();
  ASSERT_TRUE((*ai)["reply"].contains("value")) << (*ai).dump();
  EXPECT_TRUE((*ai)["reply"]["value"]["phase"].is_string()) << (*ai).dump();
  EXPECT_EQ((*ai)["reply"]["value"]["explicitlyDisconnected"], false) << (*ai).dump();

  auto stayed = reports_.await("stayed");
  ASSERT_TRUE(stayed) << log();
  EXPECT_EQ((*stayed)["url"], "velmira://desktop/index.html");
  EXPECT_EQ(reports_.count("navigated"), 0);
  EXPECT_EQ(reports_.count("loaded"), 1);  // the page was never replaced or reloaded

  stopAndExpectCleanExit(*app);
}

TEST_F(DesktopBundle, WebContentCrashReloadsTheStartPage) {
  auto app = launch();
  ASSERT_TRUE(reports_.await("loaded")) << log();
  const auto web = childrenNamed(app->pid(), "WebKitWebProces");
  ASSERT_FALSE(web.empty()) << "no web process";
  for (pid_t pid : web) ::kill(pid, SIGKILL);
  // The recovery stops the native work and loads the start page afresh.
  EXPECT_TRUE(runUntil([&] { return reports_.count("loaded") == 2; }, 90s)) << log();
  EXPECT_TRUE(app->running());
  stopAndExpectCleanExit(*app);
}

// The workspace windows that are on the screen (mapped, not iconified).
std::vector<std::string> shownWorkspaces() {
  return lines(run({"xdotool", "search", "--onlyvisible", "--name", "^Velmira$"}));
}

// The workspace as the window manager holds it when it has a taskbar entry and is hidden
// (iconified); GDK's leader window carries the same name. Empty when none appears.
std::string awaitTaskbarWindow() {
  std::string window;
  runUntil(
      [&] {
        for (const auto& id : lines(run({"xdotool", "search", "--name", "^Velmira$"})))
          if (run({"xprop", "-id", id, "WM_STATE"}).find("Iconic") != std::string::npos)
            window = id;
        return !window.empty();
      },
      60s);
  return window;
}

// A second launch ends at once, showing nothing of its own; the first instance shows its
// workspace, also where no window manager, status area or taskbar would let the user do so.
TEST_F(DesktopBundle, SecondLaunchEndsAtOnceAndShowsTheFirstInstancesWorkspace) {
  auto first = launch();
  ASSERT_TRUE(reports_.await("loaded")) << log();
  ASSERT_TRUE(shownWorkspaces().empty());
  auto second = launch();
  ASSERT_TRUE(second->waitForExit(15s)) << log();
  EXPECT_TRUE(WIFEXITED(*second->status()));
  EXPECT_EQ(WEXITSTATUS(*second->status()), 0);
  ASSERT_TRUE(reports_.await("show-avatar", 60s)) << log();
  EXPECT_TRUE(runUntil([] { return shownWorkspaces().size() == 1; }, 60s)) << log();
  // The second instance never got as far as a page.
  EXPECT_EQ(reports_.count("loaded"), 1);
  EXPECT_TRUE(first->running());
  stopAndExpectCleanExit(*first);
}

// Whether process `pid` waits for a flock that another holds ("->" marks a waiter in
// /proc/locks).
bool waitsForALock(GPid pid) {
  const std::string needle = " " + std::to_string(pid) + " ";
  for (const auto& line : lines(readText("/proc/locks")))
    if (line.find("-> FLOCK") != std::string::npos && line.find(needle) != std::string::npos)
      return true;
  return false;
}

// The start an installed update makes while the old instance still quits: it waits for that
// instance's lock instead of asking it for its workspace, and comes up once it has gone.
TEST_F(DesktopBundle, RelaunchAfterAnUpdateWaitsForTheRunningInstance) {
  auto first = launch();
  ASSERT_TRUE(reports_.await("loaded")) << log();
  auto relaunched = launch(false, {"--relaunch-after-update"});
  ASSERT_TRUE(runUntil([&] { return waitsForALock(relaunched->pid()); }, 30s)) << log();
  stopAndExpectCleanExit(*first);
  EXPECT_TRUE(runUntil([&] { return reports_.count("loaded") == 2; }, 90s)) << log();
  EXPECT_TRUE(relaunched->running());
  EXPECT_TRUE(shownWorkspaces().empty());  // the old instance was never asked for it
  stopAndExpectCleanExit(*relaunched);
}

// The same from a version that kept its lock in a folder named after the machine alone: the
// start waits for that instance's lock too, and comes up once it is released.
TEST_F(DesktopBundle, RelaunchAfterAnUpdateWaitsForAnInstanceOfAFormerVersion) {
  // Beside this version's folder, in whichever home the test's instances use.
  const fs::path folder = lockFolder_.parent_path() / formerUserTemporaryFolderPath().filename();
  const bool made = !fs::exists(fs::symlink_status(folder));
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path file = folder / (identifier_ + ".lock");
  struct Removed {
    fs::path file, folder;
    bool made;
    ~Removed() {
      fs::remove(file);
      if (made) fs::remove(folder);
    }
  } removed{file, folder, made};
  UniqueFd held(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  auto relaunched = launch(false, {"--relaunch-after-update"});
  ASSERT_TRUE(runUntil([&] { return waitsForALock(relaunched->pid()); }, 30s)) << log();
  EXPECT_EQ(reports_.count("loaded"), 0);
  held.reset();
  EXPECT_TRUE(runUntil([&] { return reports_.count("loaded") == 1; }, 90s)) << log();
  stopAndExpectCleanExit(*relaunched);
}

TEST_F(DesktopBundle, SecondLaunchDeiconifiesTheTaskbarWindow) {
  auto windowManager = startWindowManager();
  ASSERT_TRUE(windowManager);
  auto first = launch();
  ASSERT_TRUE(reports_.await("loaded")) << log();
  // Without a status area the hidden workspace is an iconified taskbar window.
  const std::string window = awaitTaskbarWindow();
  ASSERT_FALSE(window.empty()) << "no taskbar window\n" << log();
  auto second = launch();
  ASSERT_TRUE(second->waitForExit(15s)) << log();
  EXPECT_TRUE(runUntil([&] { return shownWorkspaces() == std::vector<std::string>{window}; }, 60s))
      << log();
  EXPECT_NE(run({"xprop", "-id", window, "WM_STATE"}).find("Normal"), std::string::npos);
  stopAndExpectCleanExit(*first);
  windowManager->stop();
}

// The window that holds the keyboard focus.
std::string focusedWindow() {
  const auto found = lines(run({"xdotool", "getwindowfocus"}));
  return found.size() == 1 ? found[0] : std::string();
}

// Where the workspace has a taskbar entry (a window manager, no status area), a click on the card
// gives it the keyboard focus back from wherever it was (here the window manager's own window,
// where the focus goes when nothing holds it), so that its accelerators work at once. The window
// manager focuses nothing on a click here, as some configurations do not: the workspace takes
// the focus itself.
TEST_F(DesktopBundle, AClickOnTheCardTakesTheKeyboardFocus) {
  writeText(temp_ / "openbox.xml",
            "<openbox_config xmlns=\"http://openbox.org/3.4/rc\"><mouse></mouse>"
            "</openbox_config>\n");
  auto windowManager = startWindowManager(temp_ / "openbox.xml");
  ASSERT_TRUE(windowManager);
  auto app = launch();
  ASSERT_TRUE(reports_.await("regions")) << log();
  const std::string window = awaitTaskbarWindow();
  ASSERT_FALSE(window.empty()) << "no taskbar window\n" << log();
  // "_NET_SUPPORTING_WM_CHECK(WINDOW): window id # 0x…"
  std::string manager;
  const std::string check = run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
  if (const auto at = check.find("0x"); at != std::string::npos)
    manager = std::to_string(std::stoul(check.substr(at), nullptr, 16));
  ASSERT_FALSE(manager.empty());
  for (int click = 1; click <= 2; ++click) {
    run({"xdotool", "windowfocus", "--sync", manager});
    ASSERT_TRUE(runUntil([&] { return focusedWindow() == manager; }, 30s)) << focusedWindow();
    // Shown the first time by a second start, as a user without a taskbar entry does.
    if (click == 1) {
      ASSERT_TRUE(launch()->waitForExit(30s));
      ASSERT_TRUE(reports_.await("show-avatar", 60s)) << log();
    }
    ASSERT_TRUE(runUntil([&] { return pointerOver(window, 150, 150); }, 60s));
    run({"xdotool", "click", "1"});
    ASSERT_TRUE(runUntil([&] { return reports_.count("click") == click; }, 30s)) << log();
    EXPECT_TRUE(runUntil([&] { return focusedWindow() == window; }, 10s)) << focusedWindow();
  }
  // Ctrl+W at once, with no other step: the workspace hides to the taskbar.
  run({"xdotool", "key", "ctrl+w"});
  EXPECT_TRUE(runUntil(
      [&] {
        return run({"xprop", "-id", window, "WM_STATE"}).find("Iconic") != std::string::npos;
      },
      30s));
  stopAndExpectCleanExit(*app);
  windowManager->stop();
}

TEST_F(DesktopBundle, WindowTakesClicksOnlyInsideHitRegions) {
  // A window manager that can iconify: with no status-notifier host the workspace falls back to
  // a taskbar window, and de-iconifying it is how the user opens the workspace.
  auto windowManager = startWindowManager();
  ASSERT_TRUE(windowManager);

  // Below the workspace, a window that records the clicks that pass through.
  int below = 0;
  GtkWidget* under = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(under), "below");
  gtk_window_move(GTK_WINDOW(under), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(under), 1280, 800);
  gtk_widget_add_events(under, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(under, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton*, gpointer n) -> gboolean {
                     ++*static_cast<int*>(n);
                     return TRUE;
                   }),
                   &below);
  gtk_widget_show_all(under);
  std::string belowWindow;
  ASSERT_TRUE(runUntil(
      [&] {
        const auto found = lines(run({"xdotool", "search", "--onlyvisible", "--name", "^below$"}));
        if (found.size() == 1) belowWindow = found[0];
        return !belowWindow.empty();
      },
      60s));

  auto app = launch();
  ASSERT_TRUE(reports_.await("regions")) << log();
  const std::string window = awaitTaskbarWindow();
  ASSERT_FALSE(window.empty()) << "no taskbar window\n" << log();
  // What a taskbar click does: map the iconified window again.
  run({"xdotool", "windowmap", window});
  ASSERT_TRUE(reports_.await("show-avatar", 60s)) << log();

  // Inside the region the page takes the click; outside it goes to the window below. Each click
  // waits until the pointer is over the window that should take it.
  ASSERT_TRUE(runUntil([&] { return pointerOver(window, 150, 150); }, 60s))
      << "the workspace is not over its region";
  run({"xdotool", "click", "1"});
  auto click = reports_.await("click", 30s);
  ASSERT_TRUE(click) << log();
  EXPECT_EQ((*click)["inside"], true);
  EXPECT_EQ(below, 0);

  ASSERT_TRUE(runUntil([&] { return pointerOver(belowWindow, 700, 500); }, 60s))
      << "the click outside the region would not pass through";
  run({"xdotool", "click", "1"});
  EXPECT_TRUE(runUntil([&] { return below == 1; }, 30s)) << log();

  // The accelerators: Ctrl+W hides the workspace to the taskbar (the page hears of it), a
  // taskbar click brings it back (the page hears of that too), Ctrl+Q quits.
  auto state = [&] { return run({"xprop", "-id", window, "WM_STATE"}); };
  ASSERT_TRUE(focusWindow(window)) << log();
  run({"xdotool", "key", "ctrl+w"});
  EXPECT_TRUE(runUntil([&] { return state().find("Iconic") != std::string::npos; }, 30s))
      << state();
  run({"xdotool", "windowmap", window});
  EXPECT_TRUE(runUntil([&] { return reports_.count("show-avatar") >= 3; }, 60s)) << log();
  // The page reported all that after any report of the click outside: there was none.
  EXPECT_EQ(reports_.count("click"), 1);
  ASSERT_TRUE(focusWindow(window)) << log();
  run({"xdotool", "key", "ctrl+q"});
  EXPECT_TRUE(app->waitForExit(60s)) << log();
  if (app->status()) {
    EXPECT_TRUE(WIFEXITED(*app->status()));
    EXPECT_EQ(WEXITSTATUS(*app->status()), 0) << log();
  }
  app->stop();
  gtk_widget_destroy(under);
  windowManager->stop();
}

}  // namespace
}  // namespace velmira::desktop_testing

// The workspace under KWin on Wayland, through XWayland: one virtual KWin for the whole binary,
// on a session bus of its own, with clicks and keys from KWin's fake input.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <memory>

#include "testing/codex_peers.h"
#include "testing/platform/linux/compositors/card_test_checks.h"
#include "testing/platform/linux/compositors/pass_through_test_checks.h"
#include "testing/platform/linux/compositors/shown_test_bundle.h"
#include "testing/platform/linux/wayland_input.h"
#include "testing/temp_dir.h"

// Last: the X11 headers' macros collide with names in the others.
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace velmira::gtk::compositors {
namespace {

using velmira::testing::TestChild;

class KWinSession {
 public:
  KWinSession() {
    const auto runtime = dir_ / "run";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::mkdir("/tmp/.X11-unix", 01777);
    ::chmod("/tmp/.X11-unix", 01777);
    // Debian gives kwin_wayland a file capability (CAP_SYS_RESOURCE) that a container's bounding
    // set may lack, and then exec fails; a copy has none, and KWin does without it.
    const auto kwin = dir_ / "kwin_wayland";
    std::filesystem::copy_file("/usr/bin/kwin_wayland", kwin);
    bus_ = std::make_unique<TestChild>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
        std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime.string()}}, true);
    if (!runUntil([&] { return bus_->readOutput().find('\n') != std::string::npos; }, 20s))
      throw std::runtime_error("dbus-daemon reported no address");
    const std::string address = bus_->readOutput().substr(0, bus_->readOutput().find('\n'));

    // KWin tells its XWayland display only to the programs it starts; this one exits at once
    // (KWin starts it outside its process group, where the session's end would not reach it).
    const auto found = dir_ / "display";
    velmira::testing::writeFile(dir_ / "tell-display",
                                "#!/bin/sh\necho \"$DISPLAY $XAUTHORITY\" > " + found.string() +
                                    ".new && mv " + found.string() + ".new " + found.string() +
                                    "\n");
    ::chmod((dir_ / "tell-display").c_str(), 0700);
    socket_ = (runtime / "velmira-kwin").string();
    kwin_ = std::make_unique<TestChild>(
        std::vector<std::string>{kwin.string(), "--virtual", "--xwayland", "--width", "1920",
                                 "--height", "1080", "--socket", "velmira-kwin",
                                 (dir_ / "tell-display").string()},
        std::map<std::string, std::string>{{"HOME", dir_.path().string()},
                                           {"XDG_RUNTIME_DIR", runtime.string()},
                                           {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                           {"DBUS_SESSION_BUS_ADDRESS", address},
                                           // Its fake input is otherwise kept for the programs
                                           // that a desktop file lets use it.
                                           {"KWIN_WAYLAND_NO_PERMISSION_CHECKS", "1"},
                                           {"KWIN_SCREENSHOT_NO_PERMISSION_CHECKS", "1"},
                                           {"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", ""},
                                           {"GDK_BACKEND", ""},
                                           {"QT_QPA_PLATFORM", ""}},
        false, (dir_ / "kwin.log").string());
    std::string line;
    runUntil(
        [&] {
          std::error_code ignored;
          if (!kwin_->running()) return true;
          if (!std::filesystem::exists(found, ignored)) return false;
          line = velmira::testing::readFile(found);
          return true;
        },
        90s);
    const auto space = line.find(' ');
    if (line.empty() || space == 0 || space == std::string::npos)
      throw std::runtime_error("KWin did not come up with XWayland (see " +
                               (dir_ / "kwin.log").string() + ")");
    display_ = line.substr(0, space);
    xauthority_ = line.substr(space + 1);
    while (!xauthority_.empty() && std::isspace(static_cast<unsigned char>(xauthority_.back())))
      xauthority_.pop_back();
    input_ = std::make_unique<velmira::testing::WaylandInput>(socket_, 1920, 1080);
    runtime_ = runtime.string();
    address_ = address;
  }

  const std::string& display() const { return display_; }
  const std::string& xauthority() const { return xauthority_; }
  velmira::testing::WaylandInput& input() { return *input_; }
  // Ends KWin at once, as a crash would; its XWayland goes with it.
  void kill() { kwin_->signal(SIGKILL); }

  // The composited pixel at (x, y) on the output as 0xRRGGBB, from KWin's own screenshot: what
  // the user sees, which X cannot tell under XWayland.
  unsigned screenPixel(int x, int y) {
    const Pixbuf shot = kwinScreenshot(address_, {x, y, 1, 1});
    const guchar* p = gdk_pixbuf_read_pixels(shot.get());
    return (unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2];
  }
  // KWin's own view of the mapped windows titled `caption`: "x,y,width,height" each, joined by
  // ";", from a script KWin runs (X cannot tell under XWayland where KWin shows a window).
  std::string windowsTitled(const std::string& caption) {
    GDBusConnection* bus = connectToBus(address_);
    static const char* kXml =
        "<node><interface name='org.velmira.KWinTest'><method name='Report'>"
        "<arg type='s' direction='in'/></method></interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    std::optional<std::string> report;
    const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const char*, const char*, const char*, const char*,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer out) {
          const char* text = nullptr;
          g_variant_get(parameters, "(&s)", &text);
          *static_cast<std::optional<std::string>*>(out) = text;
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    const guint object = g_dbus_connection_register_object(
        bus, "/org/velmira/KWinTest", node->interfaces[0], &vtable, &report, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    const std::string plugin = "velmira-test-" + std::to_string(++scripts_);
    const auto file = dir_ / (plugin + ".js");
    velmira::testing::writeFile(
        file, "const found = workspace.clientList().filter(c => c.caption === " + quoted(caption) +
                  ").map(c => { const g = c.frameGeometry; return g.x + ',' + g.y + ',' + "
                  "g.width + ',' + g.height; });\ncallDBus(" +
                  quoted(g_dbus_connection_get_unique_name(bus)) +
                  ", '/org/velmira/KWinTest', 'org.velmira.KWinTest', 'Report', "
                  "found.join(';'));\n");
    GVariant* id = call(bus, "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                        g_variant_new("(ss)", file.c_str(), plugin.c_str()));
    gint32 number = -1;
    g_variant_get(id, "(i)", &number);
    g_variant_unref(id);
    g_variant_unref(call(bus, "/" + std::to_string(number), "org.kde.kwin.Script", "run", nullptr));
    runUntil([&] { return report.has_value(); }, 10s);
    g_variant_unref(call(bus, "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                         g_variant_new("(s)", plugin.c_str())));
    g_dbus_connection_unregister_object(bus, object);
    g_object_unref(bus);
    if (!report) throw std::runtime_error("KWin's script reported nothing");
    return *report;
  }

  std::map<std::string, std::string> clientEnvironment() const {
    return {{"WAYLAND_DISPLAY", socket_},
            {"XDG_RUNTIME_DIR", runtime_},
            {"DISPLAY", display_},
            {"XAUTHORITY", xauthority_},
            {"DBUS_SESSION_BUS_ADDRESS", address_}};
  }

 private:
  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  }
  static GVariant* call(GDBusConnection* bus, const std::string& path, const char* interface,
                        const char* method, GVariant* parameters) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.kde.KWin", path.c_str(), interface,
                                                  method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) {
      const std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error(std::string("KWin refused ") + method + ": " + message);
    }
    return reply;
  }

  velmira::testing::TempDir dir_;
  std::unique_ptr<TestChild> bus_, kwin_;
  std::unique_ptr<velmira::testing::WaylandInput> input_;
  std::string socket_, runtime_, address_, display_, xauthority_;
  int scripts_ = 0;
};

std::unique_ptr<KWinSession> gKWin;
std::string gStartError;

class KWinEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    try {
      gKWin = std::make_unique<KWinSession>();
    } catch (const std::exception& e) {
      gStartError = e.what();
      return;
    }
    gStartError = becomeClientOf(gKWin->display(), gKWin->xauthority(), "KWin");
  }
  void TearDown() override { gKWin.reset(); }
};

const bool kRegistered = (::testing::AddGlobalTestEnvironment(new KWinEnvironment), true);

TEST(KWinWayland, ClicksFollowTheCardThroughShowsHidesAndRegionChanges) {
  if (!gKWin || !gStartError.empty())
    VELMIRA_MISSING_PEER() << "KWin (virtual, with XWayland): " << gStartError;
  PassThroughScene scene(gKWin->clientEnvironment(),
                         [](int x, int y) { gKWin->input().click(x, y); });
  checkPassThrough(scene);
}

gboolean hideOnAccelerator(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer window) {
  static_cast<GtkDesktopWindow*>(window)->orderOut();
  return TRUE;
}

// Ctrl+W is the menus' accelerator in the app; here the same accelerator on the window, so that
// what is tested is where KWin sends the key after a click on the card.
TEST(KWinWayland, TheWorkspaceCoversTheCardShowsWhatIsBelowAndHidesOnCtrlW) {
  if (!gKWin || !gStartError.empty())
    VELMIRA_MISSING_PEER() << "KWin (virtual, with XWayland): " << gStartError;
  PassThroughScene scene(gKWin->clientEnvironment(),
                         [](int x, int y) { gKWin->input().click(x, y); });
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_accel_group_connect(accel, GDK_KEY_w, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(hideOnAccelerator), &scene.window(), nullptr));
  gtk_window_add_accel_group(scene.window().gtkWindow(), accel);
  g_object_unref(accel);

  ASSERT_TRUE(scene.showBelow());
  scene.setRegions({Rect{1500, 800, 300, 200}});
  scene.show();
  ASSERT_TRUE(scene.window().isVisible());
  GdkRectangle extents{};
  gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(scene.window().gtkWindow())),
                               &extents);
  // Only the card's box: KWin on Wayland keeps no X input shape, so clicks beside the card pass
  // only where the window is not.
  EXPECT_EQ(extents.x, 1500);
  EXPECT_EQ(extents.y, 800);
  EXPECT_EQ(extents.width, 300);
  EXPECT_EQ(extents.height, 200);
  EXPECT_EQ(gKWin->screenPixel(300, 350), 0x00ff00u) << "the X11 window below, through it";
  EXPECT_NE(gKWin->screenPixel(900, 600), 0x000000u) << "the Wayland window below, through it";
  EXPECT_EQ(scene.clickAt(1650, 900), "page") << "on the card, which takes the keyboard";

  gKWin->input().keys({KEY_LEFTCTRL, KEY_W});
  EXPECT_TRUE(runUntil([&] { return !scene.window().isVisible(); }, 5s))
      << "Ctrl+W after a click on the card did not reach the workspace";
  velmira::testing::settle(500ms);
  EXPECT_EQ(scene.clickAt(1650, 900), "recorder") << "on the hidden card";
}

// The real bundle's page in KWin's own screenshot.
TEST(KWinWayland, TheCardIsDrawnThroughShowsAHideAMoveAndADrag) {
  if (!gKWin || !gStartError.empty())
    VELMIRA_MISSING_PEER() << "KWin (virtual, with XWayland): " << gStartError;
  const auto env = gKWin->clientEnvironment();
  checkCardIsDrawn({env, [bus = env.at("DBUS_SESSION_BUS_ADDRESS")] { return kwinScreenshot(bus); },
                    [](int x, int y) { gKWin->input().click(x, y); }});
}

// The position a window's size hints carry, when they carry one (as xprop reads WM_NORMAL_HINTS).
std::optional<std::pair<int, int>> hintedPosition(GtkDesktopWindow& window) {
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(dpy, GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window.gtkWindow()))),
                         &hints, &supplied) ||
      !(hints.flags & (USPosition | PPosition)))
    return std::nullopt;
  return std::pair{hints.x, hints.y};
}

gboolean tickCard(gpointer window) {
  static_cast<GtkDesktopWindow*>(window)->setPageRegions({Rect{1750, 1016, 146, 64}}, false);
  return G_SOURCE_CONTINUE;
}

// As the application shows it: the card known before a second start shows the window and given
// again on every pointer tick; hidden by unmapping, or by iconifying where there is a taskbar
// entry. KWin shows the window where it was asked for at every show, and the size hints carry
// that position.
TEST(KWinWayland, EveryShowPutsTheWindowAtTheCardAndTheHintsSayWhere) {
  if (!gKWin || !gStartError.empty())
    VELMIRA_MISSING_PEER() << "KWin (virtual, with XWayland): " << gStartError;
  for (const bool entry : {false, true}) {
    GtkApplicationPort app;
    QuietDelegate delegate;
    GtkDesktopWindow window({GtkScreens().screens().at(0).frame, "Velmira"}, delegate, app);
    app.setNeedsTaskbarEntry(entry);
    const guint timer = g_timeout_add(16, tickCard, &window);
    for (int show = 1; show <= 2; ++show) {
      velmira::testing::settle(300ms);
      window.makeKeyAndOrderFront();
      ASSERT_TRUE(runUntil([&] { return window.isVisible(); }, 60s));
      std::string where;
      EXPECT_TRUE(runUntil(
          [&] { return (where = gKWin->windowsTitled("Velmira")) == "1750,1016,146,64"; }, 5s))
          << (entry ? "iconified" : "unmapped") << ", show " << show << ": KWin has it at "
          << where;
      EXPECT_EQ(hintedPosition(window), (std::pair{1750, 1016}))
          << (entry ? "iconified" : "unmapped") << ", show " << show;
      window.orderOut();
      ASSERT_TRUE(runUntil([&] { return !window.isVisible(); }, 10s));
    }
    g_source_remove(timer);
  }
}

// Last in the binary (KWin does not come back): KWin ends under the shown workspace.
TEST(KWinLostDisplay, VelmiraEndsAfterItsQuitWhenKWinEndsUnderTheWorkspace) {
  if (!gKWin || !gStartError.empty())
    VELMIRA_MISSING_PEER() << "KWin (virtual, with XWayland): " << gStartError;
  ShownBundle bundle(gKWin->clientEnvironment());
  ASSERT_TRUE(bundle.start());
  checkLostDisplay(bundle, [] { gKWin->kill(); });
}

}  // namespace
}  // namespace velmira::gtk::compositors

#include "testing/platform/linux/compositors/card_test_checks.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "testing/platform/linux/compositors/test_bundle_copy.h"
#include "testing/platform/linux/gtk_waits.h"

// Last: the X11 headers' macros collide with names in the others.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace velmira::gtk::compositors {

namespace {

using namespace std::chrono_literals;
using velmira::testing::runUntil;
namespace fs = std::filesystem;

constexpr unsigned kMagenta = 0xff00ff, kYellow = 0xffff00, kCyan = 0x00ffff, kGreen = 0x00ff00;
constexpr int kCardWidth = 146, kCardHeight = 64, kCardInset = 24;
// Screen pixels above this row are left out: GNOME's top bar and its notices, sway's title bar.
constexpr int kTopBand = 128;

unsigned pixelAt(GdkPixbuf* shot, int x, int y) {
  const guchar* p = gdk_pixbuf_read_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                    x * gdk_pixbuf_get_n_channels(shot);
  return (unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2];
}

bool near(unsigned a, unsigned b) {
  for (int shift : {0, 8, 16})
    if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 16) return false;
  return true;
}

std::string hex(unsigned rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "%06x", rgb);
  return text;
}

std::string describe(const GdkRectangle& r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) +
         "+" + std::to_string(r.y);
}

// Why `shot` does not show the card of `colour` at `card` (none: nothing of the page) over the
// window below; empty when it does.
std::string mismatch(GdkPixbuf* shot, const std::optional<GdkRectangle>& card, unsigned colour) {
  const int width = gdk_pixbuf_get_width(shot), height = gdk_pixbuf_get_height(shot);
  GdkRectangle box{};
  long count = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const unsigned p = pixelAt(shot, x, y);
      if (!near(p, kMagenta) && !near(p, kYellow) && !near(p, kCyan)) continue;
      if (card && !near(p, colour)) return "a card of another colour at " + hex(p);
      const GdkRectangle one{x, y, 1, 1};
      if (count++ == 0)
        box = one;
      else
        gdk_rectangle_union(&box, &one, &box);
    }
  std::ostringstream why;
  if (!card && count > 0) why << count << " card pixels in " << describe(box) << "; ";
  // The pointer, which a compositor may paint into its screenshot, can cover part of the card.
  constexpr long kPointerPixels = 300;
  if (card && (count < long(card->width) * card->height - kPointerPixels ||
               !gdk_rectangle_equal(&box, &*card)))
    why << count << " card pixels in " << describe(box) << " instead of " << describe(*card)
        << "; ";
  // The window below right around the card (`ring`) and everywhere away from it.
  struct Sample {
    int x, y;
    bool ring;
  };
  std::vector<Sample> samples;
  if (card)
    for (int step = 0; step < std::max(card->width, card->height) + 8; step += 4) {
      samples.push_back({card->x - 4 + step, card->y - 4, true});
      samples.push_back({card->x - 4 + step, card->y + card->height + 3, true});
      samples.push_back({card->x - 4, card->y - 4 + step, true});
      samples.push_back({card->x + card->width + 3, card->y - 4 + step, true});
    }
  for (int y = kTopBand; y < height - 40; y += 96)
    for (int x = 40; x < width - 40; x += 96) samples.push_back({x, y, false});
  int wrong = 0;
  for (const Sample& s : samples) {
    if (s.x < 0 || s.x >= width || s.y < kTopBand || s.y >= height) continue;
    const int margin = s.ring ? 2 : 16;
    if (card && s.x >= card->x - margin && s.x < card->x + card->width + margin &&
        s.y >= card->y - margin && s.y < card->y + card->height + margin)
      continue;
    const unsigned p = pixelAt(shot, s.x, s.y);
    if (near(p, kGreen)) continue;
    if (wrong++ < 4) why << hex(p) << " at " << s.x << "," << s.y << " ";
  }
  if (wrong > 0) why << "(" << wrong << " pixels not the window below)";
  return why.str();
}

// Makes the environment of a child: this process's, with `changes` (an empty value removes).
std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& changes) {
  gchar** env = g_get_environ();
  for (const auto& [name, value] : changes)
    env = value.empty() ? g_environ_unsetenv(env, name.c_str())
                        : g_environ_setenv(env, name.c_str(), value.c_str(), TRUE);
  std::vector<std::string> out;
  for (gchar** e = env; *e; ++e) out.emplace_back(*e);
  g_strfreev(env);
  return out;
}

gboolean paintGreen(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgb(cr, 0, 1, 0);
  cairo_paint(cr);
  return TRUE;
}

// A window of the desktop's own kind over the whole screen, green, that never takes the focus:
// what the workspace is shown over.
class BelowWindow {
 public:
  BelowWindow() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "below");
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_DESKTOP);
    gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
    gtk_widget_set_app_paintable(window_, TRUE);
    g_signal_connect(window_, "draw", G_CALLBACK(paintGreen), nullptr);
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
    gtk_window_move(GTK_WINDOW(window_), screen.x, screen.y);
    gtk_window_set_default_size(GTK_WINDOW(window_), screen.width, screen.height);
    // A class of its own: the test binary's other scenes arrange their windows by its name.
    gtk_widget_realize(window_);
    XClassHint hint{const_cast<char*>("velmira-below"), const_cast<char*>("Velmira-below")};
    XSetClassHint(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()),
                  GDK_WINDOW_XID(gtk_widget_get_window(window_)), &hint);
    gtk_widget_show_all(window_);
  }
  ~BelowWindow() { gtk_widget_destroy(window_); }
  bool awaitShown() {
    return runUntil([&] { return gtk_widget_get_mapped(window_); }, 60s);
  }

 private:
  GtkWidget* window_ = nullptr;
};

Display* xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

long cardinal(::Window window, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long value = -1;
  if (XGetWindowProperty(xdisplay(), window, XInternAtom(xdisplay(), name, False), 0, 1, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data && count == 1 && format == 32)
    value = *reinterpret_cast<long*>(data);
  if (data) XFree(data);
  return value;
}

// The viewable top-level X window of process `pid` named "Velmira" (below any frame a window
// manager put around it), or none.
::Window findWorkspace(::Window under, pid_t pid, int depth = 0) {
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(xdisplay(), under, &root, &parent, &children, &count)) return 0;
  ::Window found = 0;
  for (unsigned i = count; i-- > 0 && !found;) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(xdisplay(), children[i], &attributes) ||
        attributes.map_state != IsViewable)
      continue;
    char* name = nullptr;
    const bool named =
        XFetchName(xdisplay(), children[i], &name) && name && std::string(name) == "Velmira";
    if (name) XFree(name);
    if (named && cardinal(children[i], "_NET_WM_PID") == pid)
      found = children[i];
    else if (depth < 3)
      found = findWorkspace(children[i], pid, depth + 1);
  }
  if (children) XFree(children);
  return found;
}

// One start of Velmira, with its standard error in `log`; ended (SIGTERM, as a session ends
// it) with the object when it still runs.
class Start {
 public:
  Start(const std::vector<std::string>& command,
        const std::map<std::string, std::string>& environment, const fs::path& log) {
    const auto env = childEnvironment(environment);
    std::vector<const char*> envp;
    for (const auto& e : env) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
    g_subprocess_launcher_set_environ(launcher, const_cast<gchar**>(envp.data()));
    g_subprocess_launcher_set_stderr_file_path(launcher, log.c_str());
    std::vector<const char*> argv;
    for (const auto& a : command) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), nullptr);
    g_object_unref(launcher);
    if (!process_) throw std::runtime_error("cannot start " + command.back());
    pid_ = static_cast<pid_t>(std::stol(g_subprocess_get_identifier(process_)));
    g_subprocess_wait_async(
        process_, nullptr,
        [](GObject*, GAsyncResult*, gpointer data) {
          auto* ended = static_cast<std::shared_ptr<bool>*>(data);
          **ended = true;
          delete ended;
        },
        new std::shared_ptr<bool>(ended_));
  }
  ~Start() {
    if (!*ended_) {
      g_subprocess_send_signal(process_, SIGTERM);
      if (!runUntil([&] { return *ended_; }, 20s)) g_subprocess_force_exit(process_);
      runUntil([&] { return *ended_; }, 5s);
    }
    g_object_unref(process_);
  }
  Start(const Start&) = delete;
  Start& operator=(const Start&) = delete;

  pid_t pid() const { return pid_; }
  // Whether it ended with 0 within `limit`.
  bool endsWithZero(std::chrono::milliseconds limit) {
    return runUntil([&] { return *ended_; }, limit) && g_subprocess_get_if_exited(process_) &&
           g_subprocess_get_exit_status(process_) == 0;
  }

 private:
  GSubprocess* process_ = nullptr;
  pid_t pid_ = 0;
  // Shared with the wait, which may finish after the object.
  std::shared_ptr<bool> ended_ = std::make_shared<bool>(false);
};

// The built bundle, copied with the card page as its start page and an identifier of its own,
// started on this process's display with private user folders.
class CardBundle {
 public:
  explicit CardBundle(std::map<std::string, std::string> environment)
      : copy_("app.velmira.card.test-", fs::path(VELMIRA_CARD_PAGE)) {
    for (const auto& [name, value] : copy_.userFolders()) environment.insert_or_assign(name, value);
    environment.insert_or_assign("WAYLAND_DISPLAY", "");
    environment.insert_or_assign("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    environment.insert_or_assign("GSETTINGS_BACKEND", "memory");
    environment.insert_or_assign("NO_AT_BRIDGE", "1");
    environment_ = environment;
    app_ = std::make_unique<Start>(program(), environment_, copy_.folder() / "velmira.log");
  }
  ~CardBundle() { app_.reset(); }

  // Starts Velmira again, which shows the running instance's workspace; success when that start
  // ended with 0 and the workspace's window is on the screen.
  ::testing::AssertionResult show() {
    Start again(program(), environment_,
                copy_.folder() / ("start-" + std::to_string(++starts_) + ".log"));
    if (!again.endsWithZero(90s))
      return ::testing::AssertionFailure() << "the start did not end with 0\n" << log();
    if (!runUntil([&] { return window() != 0; }, 30s))
      return ::testing::AssertionFailure() << "no workspace window on the screen\n" << log();
    return ::testing::AssertionSuccess();
  }

  // Asks the window to close, as a window manager's close button does: the workspace hides.
  bool hide() {
    const ::Window target = window();
    if (!target) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = XInternAtom(xdisplay(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(xdisplay(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(xdisplay(), target, False, NoEventMask, &event);
    XFlush(xdisplay());
    return true;
  }

  // Where the workspace's window is on the screen (none while it is not shown).
  std::optional<GdkRectangle> windowRect() {
    const ::Window target = window();
    if (!target) return std::nullopt;
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    XWindowAttributes attributes{};
    int x = 0, y = 0;
    ::Window child = 0;
    const bool known = XGetWindowAttributes(xdisplay(), target, &attributes) &&
                       XTranslateCoordinates(xdisplay(), target, DefaultRootWindow(xdisplay()), 0,
                                             0, &x, &y, &child);
    gdk_x11_display_error_trap_pop_ignored(display);
    if (!known) return std::nullopt;
    return GdkRectangle{x, y, attributes.width, attributes.height};
  }

  // What the first start and the last further one wrote.
  std::string log() const {
    std::string text;
    for (const std::string& name :
         {std::string("velmira.log"), "start-" + std::to_string(starts_) + ".log"}) {
      std::error_code ignored;
      if (fs::exists(copy_.folder() / name, ignored))
        text += name + ":\n" + velmira::testing::readFile(copy_.folder() / name);
    }
    return text;
  }

 private:
  ::Window window() {
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    const ::Window found = findWorkspace(DefaultRootWindow(xdisplay()), pid());
    gdk_x11_display_error_trap_pop_ignored(display);
    return found;
  }
  std::vector<std::string> program() const { return copy_.command(); }
  // The launcher execs the application in its own process.
  pid_t pid() const { return app_->pid(); }

  TestBundleCopy copy_;
  std::map<std::string, std::string> environment_;
  std::unique_ptr<Start> app_;
  int starts_ = 0;
};

// Takes screenshots until one shows `card` (none: nothing of the page) in `colour`, for up to
// 30 s: the page draws in its own time.
::testing::AssertionResult shows(const CardDesktop& desktop, CardBundle& bundle,
                                 std::optional<GdkRectangle> card, unsigned colour) {
  std::string why = "no screenshot";
  Pixbuf last;
  const bool shown = runUntil(
      [&] {
        std::optional<GdkRectangle> expected = card;
        if (card && desktop.cardFollowsWindow) expected = bundle.windowRect();
        if (card && !expected) {
          why = "the workspace's window is not on the screen";
        } else {
          last = desktop.screenshot();
          why = mismatch(last.get(), expected, colour);
          if (why.empty()) return true;
        }
        velmira::testing::settle(200ms);
        return false;
      },
      30s);
  if (shown) return ::testing::AssertionSuccess();
  if (auto window = bundle.windowRect()) why += "; the window at " + describe(*window);
  // VELMIRA_TEST_SHOTS names a folder for the screenshot that failed, to look at.
  static int failures = 0;
  const char* folder = std::getenv("VELMIRA_TEST_SHOTS");
  if (folder && last) {
    const std::string file = std::string(folder) + "/card-" + std::to_string(::getpid()) + "-" +
                             std::to_string(++failures) + ".png";
    gdk_pixbuf_save(last.get(), file.c_str(), "png", nullptr, nullptr);
    why += " (" + file + ")";
  }
  return ::testing::AssertionFailure() << why;
}

// Clicks the card shown at `card` until the page has answered by turning `next`: the first click
// on a window can go to its focus only.
bool clickCard(const CardDesktop& desktop, CardBundle& bundle, GdkRectangle card, unsigned next) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (desktop.cardFollowsWindow)
      if (auto shown = bundle.windowRect()) card = *shown;
    desktop.click(card.x + card.width / 2, card.y + card.height / 2);
    const bool turned = runUntil(
        [&] {
          Pixbuf shot = desktop.screenshot();
          for (int y = 0; y < gdk_pixbuf_get_height(shot.get()); y += 4)
            for (int x = 0; x < gdk_pixbuf_get_width(shot.get()); x += 4)
              if (near(pixelAt(shot.get(), x, y), next)) return true;
          velmira::testing::settle(200ms);
          return false;
        },
        5s);
    if (turned) return true;
  }
  return false;
}

}  // namespace

Pixbuf loadPng(const fs::path& file) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
  if (!pixbuf) {
    const std::string message = error ? error->message : "unknown";
    g_clear_error(&error);
    throw std::runtime_error("cannot read " + file.string() + ": " + message);
  }
  return Pixbuf(pixbuf);
}

GDBusConnection* connectToBus(const std::string& busAddress) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      busAddress.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    const std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("no session bus: " + message);
  }
  return bus;
}

Pixbuf kwinScreenshot(const std::string& busAddress, const GdkRectangle& area) {
  GError* error = nullptr;
  GDBusConnection* bus = connectToBus(busAddress);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  GUnixFDList* sent = g_unix_fd_list_new_from_array(&fds[1], 1);  // takes the write end
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2", "CaptureArea",
      g_variant_new("(iiuua{sv}h)", area.x, area.y, guint(area.width), guint(area.height), &options,
                    0),
      G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 10000, sent, nullptr, nullptr, &error);
  g_object_unref(sent);
  g_object_unref(bus);
  if (!reply) {
    ::close(fds[0]);
    const std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("KWin took no screenshot: " + message);
  }
  guint32 format = 0, width = 0, height = 0, stride = 0;
  GVariant* results = g_variant_get_child_value(reply, 0);
  g_variant_lookup(results, "format", "u", &format);
  g_variant_lookup(results, "width", "u", &width);
  g_variant_lookup(results, "height", "u", &height);
  g_variant_lookup(results, "stride", "u", &stride);
  g_variant_unref(results);
  g_variant_unref(reply);
  std::string data;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) data.append(buffer, size_t(n));
  ::close(fds[0]);
  if (width == 0 || height == 0 || data.size() < size_t(stride) * height)
    throw std::runtime_error("KWin's screenshot was short");
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, int(width), int(height));
  guchar* out = gdk_pixbuf_get_pixels(pixbuf);
  const int outStride = gdk_pixbuf_get_rowstride(pixbuf);
  // QImage formats: the RGBA8888 ones are bytes R, G, B, A; the 32-bit ARGB/RGB32 ones are
  // words 0xAARRGGBB (bytes B, G, R, A here).
  const bool rgba = format >= 16 && format <= 18;
  for (guint32 y = 0; y < height; ++y)
    for (guint32 x = 0; x < width; ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + y * stride + x * 4;
      guchar* o = out + y * outStride + x * 3;
      o[0] = rgba ? p[0] : p[2];
      o[1] = p[1];
      o[2] = rgba ? p[2] : p[0];
    }
  return Pixbuf(pixbuf);
}

Pixbuf rootWindowImage() {
  GdkWindow* root = gdk_get_default_root_window();
  return Pixbuf(gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                           gdk_window_get_height(root)));
}

void checkCardIsDrawn(const CardDesktop& desktop) {
  BelowWindow below;
  ASSERT_TRUE(below.awaitShown()) << "the window below did not appear";
  CardBundle bundle(desktop.environment);
  // The page's frame is the screen's visible frame.
  GdkRectangle area{};
  gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
  const auto at = [&](int x, int y) {
    return GdkRectangle{area.x + x, area.y + y, kCardWidth, kCardHeight};
  };
  const GdkRectangle corner =
      at(area.width - kCardInset - kCardWidth, area.height - kCardInset - kCardHeight);

  ASSERT_TRUE(bundle.show()) << "the second start";
  EXPECT_TRUE(shows(desktop, bundle, corner, kMagenta)) << "after the first show";
  ASSERT_TRUE(bundle.hide());
  EXPECT_TRUE(shows(desktop, bundle, std::nullopt, kMagenta)) << "after a hide";
  ASSERT_TRUE(bundle.show()) << "the third start";
  EXPECT_TRUE(shows(desktop, bundle, corner, kMagenta)) << "after a second show";

  EXPECT_TRUE(clickCard(desktop, bundle, corner, kYellow)) << "the card took no click";
  EXPECT_TRUE(shows(desktop, bundle, at(300, 200), kYellow)) << "after a card move";
  // The page's avatar at its top left, 24 from its edges, and the frame 600 right, 400 down.
  EXPECT_TRUE(clickCard(desktop, bundle, at(300, 200), kCyan)) << "the moved card took no click";
  EXPECT_TRUE(shows(desktop, bundle, at(624, 424), kCyan)) << "after a drag";
}

}  // namespace velmira::gtk::compositors

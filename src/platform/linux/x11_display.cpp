#include "platform/linux/x11_display.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace velmira::gtk {

namespace {

// The reason an X server gives mostly concerns authorisation; another one (too many clients)
// gets no advice.
bool aboutAuthorisation(const std::string& reason) {
  for (const char* word : {"uthoriz", "protocol", "cookie", "key"})
    if (reason.find(word) != std::string::npos) return true;
  return false;
}

std::string displayName() {
  const char* name = std::getenv("DISPLAY");
  return name ? name : "";
}

struct Watch {
  std::function<void(const std::string&)> lost;
  std::string line;
  bool gone = false;
  int quiet = -1;  // the write end of a pipe that never delivers: keeps the poll quiet
};
Watch* watch = nullptr;

// errno says little here (a server that is gone often leaves EAGAIN): the line names what
// happened instead.
std::string lostLine(Display* display) {
  const char* name = display ? DisplayString(display) : "";
  return std::string("Velmira lost its X11 display ") + name +
         ": the display server ended or the connection broke; Velmira quits.\n";
}

int onIOError(Display* display) {
  if (watch && !watch->gone) watch->line = lostLine(display);
  return 0;
}

// Instead of Xlib's exit: the display stays marked as broken, so later calls return at once.
void onIOErrorExit(Display* display, void*) {
  if (!watch || watch->gone) return;
  watch->gone = true;
  if (watch->line.empty()) watch->line = lostLine(display);
  // The dead connection would wake the main loop's poll without end; a pipe nobody writes to
  // takes its descriptor's place.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) == 0) {
    ::dup3(ends[0], ConnectionNumber(display), O_CLOEXEC);
    ::close(ends[0]);
    watch->quiet = ends[1];
  }
  // Before any other source: nothing else of the application should meet the dead display.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer) -> gboolean {
        if (watch && watch->lost) watch->lost(watch->line);
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

}  // namespace

bool openToolkitDisplay(int* argc, char*** argv, std::string& refusal) {
  // The X library writes the server's reason for a refusal to standard error itself: it is
  // caught here, in the one connection the toolkit makes (a second one just to ask would end
  // the server's only client and reset a server started for Velmira alone), and said in the
  // line that names the cause.
  int ends[2];
  const int saved =
      ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0 ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
  if (saved < 0) return gtk_init_check(argc, argv);
  ::dup2(ends[1], STDERR_FILENO);
  ::close(ends[1]);
  const bool opened = gtk_init_check(argc, argv);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
    said.append(buffer, static_cast<std::size_t>(n));
  ::close(ends[0]);
  const std::string name = displayName();
  if (opened || name.empty()) {
    if (!said.empty()) (void)!::write(STDERR_FILENO, said.data(), said.size());
    return opened;
  }
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' '))
    said.pop_back();
  if (said.empty()) return false;  // no server there
  for (char& c : said)
    if (c == '\n' || c == '\r') c = ' ';
  refusal = "Velmira cannot use the X11 display " + name +
            ": its X server refused the connection (" + said + ")";
  if (aboutAuthorisation(said))
    refusal +=
        ". Velmira has no X authorisation for it: XAUTHORITY (or ~/.Xauthority) must hold the "
        "display's cookie";
  refusal += ".\n";
  return false;
}

bool pointerPosition(GdkWindow* window, double& x, double& y) {
  if (!window || !GDK_IS_X11_WINDOW(window) || (watch && watch->gone)) return false;
  // Xlib leaves every answer unset when the reply never comes: a root of None says so.
  ::Window root = None, child = None;
  int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
  unsigned buttons = 0;
  const Bool sameScreen = XQueryPointer(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), &root,
                                        &child, &rootX, &rootY, &windowX, &windowY, &buttons);
  if (!sameScreen || root == None) return false;
  const int scale = gdk_window_get_scale_factor(window);
  x = double(windowX) / scale;
  y = double(windowY) / scale;
  return true;
}

unsigned long serverTimeOf(GdkWindow* window) {
  if (!window || !GDK_IS_X11_WINDOW(window) || (watch && watch->gone)) return CurrentTime;
  Display* dpy = GDK_WINDOW_XDISPLAY(window);
  const ::Window xid = GDK_WINDOW_XID(window);
  const Atom atom =
      gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(window), "VELMIRA_TIMESTAMP");
  const unsigned char none = 0;
  XChangeProperty(dpy, xid, atom, atom, 8, PropModeReplace, &none, 0);
  // The server sends the change's event before the sync's reply, so once the sync returns the
  // event is queued, or the connection broke and neither comes: nothing waits beyond that.
  XSync(dpy, False);
  struct Match {
    ::Window window;
    Atom atom;
  } match{xid, atom};
  XEvent event{};
  const auto isChange = [](Display*, XEvent* e, XPointer arg) -> Bool {
    const auto* m = reinterpret_cast<const Match*>(arg);
    return e->type == PropertyNotify && e->xproperty.window == m->window &&
           e->xproperty.atom == m->atom;
  };
  if (!XCheckIfEvent(dpy, &event, isChange, reinterpret_cast<XPointer>(&match))) return CurrentTime;
  return event.xproperty.time;
}

void watchDisplayLoss(GdkDisplay* display, std::function<void(const std::string&)> lost) {
  if (!watch) {
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    watch = new Watch;  // lives as long as the process, as Xlib's handlers do
    XSetIOErrorHandler(onIOError);
    XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), onIOErrorExit, nullptr);
  }
  watch->lost = std::move(lost);
}

}  // namespace velmira::gtk

#include "testing/platform/linux/compositors/shown_test_bundle.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/linux/x11_display.h"
#include "testing/platform/linux/display_server_stop.h"
#include "testing/platform/linux/gtk_waits.h"

// Last: the X11 headers' macros collide with names in the others.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace velmira::gtk::compositors {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmira::testing::readFile;
using velmira::testing::runUntil;
using velmira::testing::TestChild;

namespace {

// The shown windows titled Velmira of process `pid` on this process's display.
std::vector<unsigned long> shownWorkspacesOf(pid_t pid) {
  std::vector<std::string> args = {"xdotool",       "search",   "--all",
                                   "--onlyvisible", "--pid",    std::to_string(pid),
                                   "--name",        "^Velmira$"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar* out = nullptr;
  g_spawn_sync(nullptr, argv.data(), nullptr,
               GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
               &out, nullptr, nullptr, nullptr);
  std::vector<unsigned long> found;
  for (const char* at = out ? out : ""; *at;) {
    char* end = nullptr;
    const unsigned long id = std::strtoul(at, &end, 10);
    if (end == at) break;
    found.push_back(id);
    at = end;
    while (*at == '\n') ++at;
  }
  g_free(out);
  return found;
}

// Whether the page has placed its card: the window takes the clicks of only a small part of the
// screen (its bounds or its input shape), not of the whole frame it takes before the page loads.
bool showsOnlyTheCard(Display* dpy, ::Window window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(dpy, window, &attributes) || attributes.map_state != IsViewable)
    return false;
  long taken = long(attributes.width) * attributes.height;
  int count = 0, ordering = 0;
  XRectangle* rectangles = XShapeGetRectangles(dpy, window, ShapeInput, &count, &ordering);
  long input = 0;
  for (int i = 0; i < count; ++i) input += long(rectangles[i].width) * rectangles[i].height;
  if (rectangles) XFree(rectangles);
  taken = std::min(taken, input);
  const Screen* screen = attributes.screen;
  return taken * 4 < long(WidthOfScreen(screen)) * HeightOfScreen(screen);
}

// The X server that listens on `display` (":N"): the process holding its socket whose name
// starts with `name`, or 0. The compositor may hold the socket too, and hand it to XWayland.
pid_t serverOf(const std::string& display, const std::string& name) {
  const std::size_t start = display.find(':') + 1, end = display.find('.', start);
  const std::string number =
      display.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const std::string path = "/tmp/.X11-unix/X" + number;
  std::vector<std::string> sockets;
  std::ifstream table("/proc/net/unix");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state, inode, socketPath;
    fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> socketPath;
    if (socketPath == path || socketPath == "@" + path) sockets.push_back("socket:[" + inode + "]");
  }
  std::error_code ignored;
  for (const auto& process : fs::directory_iterator("/proc", ignored)) {
    const std::string pid = process.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(process.path() / "comm");
    std::string command;
    if (!std::getline(comm, command) || !command.starts_with(name)) continue;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", ignored)) {
      const std::string target = fs::read_symlink(fd.path(), ignored).string();
      if (std::find(sockets.begin(), sockets.end(), target) != sockets.end()) return std::stoi(pid);
    }
  }
  return 0;
}

}  // namespace

ShownBundle::ShownBundle(std::map<std::string, std::string> clientEnv)
    : copy_("app.velmira.shown-test-"), env_(std::move(clientEnv)) {
  // A runtime folder that the client's environment names stays.
  auto folders = copy_.userFolders();
  env_.emplace("XDG_RUNTIME_DIR", folders.extract("XDG_RUNTIME_DIR").mapped());
  for (const auto& [name, value] : folders) env_[name] = value;
}

ShownBundle::~ShownBundle() { app_.reset(); }

std::unique_ptr<TestChild> ShownBundle::launch() {
  return std::make_unique<TestChild>(copy_.command(), env_, false,
                                     (copy_.folder() / "velmira.log").string());
}

std::string ShownBundle::log() const {
  std::error_code ignored;
  const fs::path file = copy_.folder() / "velmira.log";
  return fs::exists(file, ignored) ? readFile(file) : "";
}

::testing::AssertionResult ShownBundle::start() {
  app_ = launch();
  std::error_code ignored;
  if (!runUntil([&] { return fs::exists(reopenChannel(), ignored) || !app_->running(); }, 30s) ||
      !app_->running())
    return ::testing::AssertionFailure() << "Velmira did not start:\n" << log();
  auto second = launch();  // shows the workspace
  if (!runUntil([&] { return !second->running(); }, 60s) || !second->status() ||
      !WIFEXITED(*second->status()) || WEXITSTATUS(*second->status()) != 0)
    return ::testing::AssertionFailure() << "the second start did not end well:\n" << log();
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const bool placed = runUntil(
      [&] {
        for (const unsigned long window : shownWorkspacesOf(app_->pid()))
          if (showsOnlyTheCard(dpy, window)) return true;
        return !app_->running();
      },
      90s);
  if (!placed || !app_->running())
    return ::testing::AssertionFailure() << "the workspace was not shown with its card:\n" << log();
  return ::testing::AssertionSuccess();
}

void checkLostDisplay(ShownBundle& bundle, const std::function<void()>& endCompositor) {
  TestChild& app = bundle.process();
  const pid_t xwayland = serverOf(bundle.display(), "Xwayland");
  ASSERT_GT(xwayland, 0) << "no XWayland serves " << bundle.display();
  // This process is a client of the same display, and only Velmira's end is under test.
  watchDisplayLoss(gdk_display_get_default(), {});
  // XWayland goes with the compositor; it is held until then, so that it goes while Velmira
  // waits for one of its answers (a show asked through the reopen channel needs the server).
  ASSERT_TRUE(velmira::testing::stopServerUnderARequest(xwayland, app.pid())) << bundle.log();
  endCompositor();
  ::kill(xwayland, SIGKILL);
  ASSERT_TRUE(runUntil([&] { return !app.running(); }, 60s)) << bundle.log();
  ASSERT_TRUE(app.status());
  const int status = *app.status();
  EXPECT_TRUE(WIFEXITED(status)) << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "") << "\n"
                                 << bundle.log();
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 1) << bundle.log();
  }
  const std::string log = bundle.log();
  int said = 0;
  for (auto at = log.find("Velmira lost its X11 display"); at != std::string::npos;
       at = log.find("Velmira lost its X11 display", at + 1))
    ++said;
  EXPECT_EQ(said, 1) << log;
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  std::error_code ignored;
  EXPECT_FALSE(fs::exists(bundle.reopenChannel(), ignored)) << "the reopen socket was left";
}

}  // namespace velmira::gtk::compositors

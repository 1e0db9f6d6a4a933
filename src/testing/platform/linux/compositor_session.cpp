/*
 * Starts a headless GNOME Shell on Wayland with two private dbus-daemon processes, a throwaway
 * home and a test extension, then drives it through the shell's D-Bus Eval method for pointer
 * clicks and screenshots. TestChild spawns each process in a process group of its own with a
 * merged environment, optionally reading its stdout through a non-blocking pipe, and ends the
 * whole group when destroyed. waitFor polls a condition while running the default GLib main
 * context, and settle uses it as a timed pump. The session constructor must finish before eval,
 * click or screenshot are used.
 */
#include "testing/platform/linux/compositor_session.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velmira::testing {

namespace {

using namespace std::chrono_literals;

// Inherited variables named in `env` are dropped, then each non-empty value is added. An empty
// value therefore unsets a variable: {"DISPLAY", ""} leaves DISPLAY absent in the child.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos && env.contains(entry.substr(0, eq))) continue;
    out.push_back(entry);
  }
  for (const auto& [name, value] : env)
    if (!value.empty()) out.push_back(name + "=" + value);
  return out;
}

// Checks the condition before the deadline, so a condition already true returns true even with a
// zero limit. When no GLib source was ready it sleeps 2 ms rather than spinning.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

// The test extension: GNOME Shell 43 has no switch for its unsafe mode, which Eval needs.
constexpr const char* kExtensionUuid = "velmira-test@velmira.invalid";
constexpr const char* kExtensionMetadata =
    R"({"uuid": "velmira-test@velmira.invalid", "name": "Velmira test", )"
    R"("description": "Lets the tests drive the shell", "shell-version": ["43"]})";
constexpr const char* kExtensionScript = R"(function init() {
  return {
    enable() { global.context.unsafe_mode = true; },
    disable() {},
  };
}
)";

}  // namespace

// Standard input is always /dev/null. Standard output goes to the pipe or to /dev/null. Standard
// error is appended to logFile, or discarded when it is empty.
TestChild::TestChild(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                     bool captureStdout, const std::string& logFile) {
  int fds[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends out of other children. The dup2 onto descriptor 1 gives this
  // child a copy without the flag.
  if (captureStdout && ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (captureStdout)
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string log = logFile.empty() ? "/dev/null" : logFile;
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 makes the child lead a new group whose id is its pid, which is what lets
  // kill(-pid_) reach everything it starts.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  auto merged = mergedEnvironment(env);
  std::vector<char*> envp;
  for (auto& e : merged) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent closes its write end so that reads see end of file once the child and its
  // descendants close theirs.
  if (captureStdout) ::close(fds[1]);
  if (rc != 0) {
    if (captureStdout) ::close(fds[0]);
    // A pid of -1 makes the destructor skip signalling.
    pid_ = -1;
    throw std::runtime_error(argv[0] + " could not be started: " + std::strerror(rc));
  }
  if (captureStdout) {
    // Non-blocking, so readOutput returns what is there instead of waiting.
    out_ = fds[0];
    ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
  }
}

// Once reaped, only leftovers in the group are killed. Otherwise the group gets SIGTERM and the
// lead is polled 500 times at 10 ms, about 5 s, before SIGKILL and a blocking reap.
TestChild::~TestChild() {
  if (out_ >= 0) ::close(out_);
  if (pid_ <= 0) return;
  if (status_) {
    ::kill(-pid_, SIGKILL);  // whatever it started and left behind
    return;
  }
  ::kill(-pid_, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      ::kill(-pid_, SIGKILL);  // whatever it started and left behind
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// Reaps with WNOHANG and caches the status, so later calls answer false without waiting on a pid
// already reaped. A failing waitpid also answers false.
bool TestChild::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
  if (ended == 0) return true;
  if (ended == pid_) status_ = status;
  return false;
}

// Signals only the lead process, not its group, and only while it is unreaped.
void TestChild::signal(int signal) {
  if (running()) ::kill(pid_, signal);
}

// Reads until the pipe is empty or closed. Output accumulates, so callers always search everything
// printed so far.
const std::string& TestChild::readOutput() {
  char buffer[4096];
  ssize_t n;
  while (out_ >= 0 && (n = ::read(out_, buffer, sizeof buffer)) > 0) output_.append(buffer, n);
  return output_;
}

namespace {

// With --print-address=1 the daemon writes its address and a newline to stdout. After 20 s without
// a full line the address stays empty and this throws.
std::string busAddress(TestChild& bus) {
  std::string address;
  waitFor(
      [&] {
        const auto& out = bus.readOutput();
        const auto end = out.find('\n');
        if (end == std::string::npos) return false;
        address = out.substr(0, end);
        return true;
      },
      20s);
  if (address.empty()) throw std::runtime_error("dbus-daemon reported no address");
  return address;
}

}  // namespace

GnomeShellSession::GnomeShellSession() {
  const auto home = dir_ / "home";
  const auto runtime = dir_ / "run";
  const auto extension = home / ".local/share/gnome-shell/extensions" / kExtensionUuid;
  std::filesystem::create_directories(extension);
  std::filesystem::create_directories(home / ".config/glib-2.0/settings");
  std::filesystem::create_directories(runtime);
  // owner_all gives 0700, the private mode expected of XDG_RUNTIME_DIR.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  writeFile(extension / "metadata.json", kExtensionMetadata);
  writeFile(extension / "extension.js", kExtensionScript);
  // With GSETTINGS_BACKEND=keyfile the shell reads this file, which enables the test extension.
  writeFile(home / ".config/glib-2.0/settings/keyfile",
            std::string("[org/gnome/shell]\nenabled-extensions=['") + kExtensionUuid +
                "']\ndisable-user-extensions=false\n");
  // XWayland's socket folder must be world-writable and sticky, as X servers make it; a folder
  // made by a process with a stricter umask makes mutter refuse to start XWayland.
  ::mkdir("/tmp/.X11-unix", 01777);
  ::chmod("/tmp/.X11-unix", 01777);

  const std::map<std::string, std::string> busEnv{{"HOME", home.string()},
                                                  {"XDG_RUNTIME_DIR", runtime.string()}};
  sessionBus_ = std::make_unique<TestChild>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
      busEnv, true);
  // These machines have no system bus; one more private bus stands in for it.
  systemBus_ = std::make_unique<TestChild>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
      busEnv, true);
  sessionAddress_ = busAddress(*sessionBus_);
  const std::string systemAddress = busAddress(*systemBus_);

  // The pid keeps the socket name distinct between test processes running at once.
  wayland_ = "velmira-gnome-" + std::to_string(::getpid());
  shell_ = std::make_unique<TestChild>(
      std::vector<std::string>{"gnome-shell", "--headless", "--wayland", "--virtual-monitor",
                               "1920x1080", "--wayland-display=" + wayland_},
      std::map<std::string, std::string>{{"HOME", home.string()},
                                         {"XDG_RUNTIME_DIR", runtime.string()},
                                         {"XDG_CONFIG_HOME", (home / ".config").string()},
                                         {"XDG_DATA_HOME", (home / ".local/share").string()},
                                         {"GSETTINGS_BACKEND", "keyfile"},
                                         {"DBUS_SESSION_BUS_ADDRESS", sessionAddress_},
                                         {"DBUS_SYSTEM_BUS_ADDRESS", systemAddress},
                                         {"DISPLAY", ""},
                                         {"WAYLAND_DISPLAY", ""},
                                         {"GDK_BACKEND", ""},
                                         {"XDG_SESSION_TYPE", "wayland"}},
      false, (dir_ / "gnome-shell.log").string());

  GError* error = nullptr;
  // Registering as a message-bus client is what lets calls be addressed to names such as
  // org.gnome.Shell.
  bus_ = g_dbus_connection_new_for_address_sync(
      sessionAddress_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus_) {
    const std::string message = error ? error->message : "unknown";
    g_clear_error(&error);
    throw std::runtime_error("no session bus: " + message);
  }
  // Ready: started up, the extension enabled (Eval answers), out of the overview it starts in.
  const bool ready = waitFor(
      [&] {
        // If the shell has exited, the wait ends at once, and the check below reports it as
        // failure.
        if (!shell_->running()) return true;
        try {
          // Each poll also hides the overview. Eval answers JSON, hence the quoted "ready". Until
          // the extension enables unsafe mode, Eval throws, which counts as not ready.
          return eval("Main.layoutManager._startingUp ? 'starting' : (Main.overview.hide(), "
                      "Main.overview.visible ? 'overview' : 'ready')") == "\"ready\"";
        } catch (const std::exception&) {
          return false;
        }
      },
      120s);
  if (!ready || !shell_->running())
    throw std::runtime_error("GNOME Shell did not come up (see " +
                             (dir_ / "gnome-shell.log").string() + ")");
  const std::string display = eval("imports.gi.GLib.getenv('DISPLAY')");
  // A JSON string: the display name in quotes.
  if (display.size() < 3) throw std::runtime_error("GNOME Shell has no X display");
  // Strips the JSON quotes: "\":0\"" becomes ":0".
  x11_ = display.substr(1, display.size() - 2);
  // XWayland admits only clients that hold the cookie mutter wrote.
  const std::string cookie = eval("imports.gi.GLib.getenv('XAUTHORITY') || ''");
  // An empty value comes back as two quotes and leaves xauthority_ empty, so XAUTHORITY is unset
  // in clients.
  if (cookie.size() > 2) xauthority_ = cookie.substr(1, cookie.size() - 2);
}

GnomeShellSession::~GnomeShellSession() {
  if (bus_) g_object_unref(bus_);
}

// Empty entries here unset the variable in the child rather than pass the caller's value through.
std::map<std::string, std::string> GnomeShellSession::clientEnvironment() const {
  return {{"WAYLAND_DISPLAY", wayland_},
          {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
          {"DISPLAY", x11_},
          {"XAUTHORITY", xauthority_},
          {"DBUS_SESSION_BUS_ADDRESS", sessionAddress_}};
}

std::string GnomeShellSession::eval(const std::string& script) {
  GError* error = nullptr;
  // Ten-second timeout. The reply holds a success flag and the result as JSON text.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
      g_variant_new("(s)", script.c_str()), G_VARIANT_TYPE("(bs)"), G_DBUS_CALL_FLAGS_NONE, 10000,
      nullptr, &error);
  if (!reply) {
    const std::string message = error ? error->message : "unknown";
    g_clear_error(&error);
    throw std::runtime_error("Eval failed: " + message);
  }
  gboolean ok = FALSE;
  const char* result = nullptr;
  g_variant_get(reply, "(b&s)", &ok, &result);
  // The "&s" string borrows from the reply, so it is copied before the reply is released.
  std::string text = result ? result : "";
  g_variant_unref(reply);
  if (!ok) throw std::runtime_error("Eval refused: " + text);
  return text;
}

void GnomeShellSession::click(int x, int y) {
  // The virtual pointer is made once and kept on `global`, so every Eval reuses the same device.
  // The trailing "1" gives each script a plain result.
  const std::string pointer =
      "const C = imports.gi.Clutter, G = imports.gi.GLib;"
      "if (!global._velmiraPointer) global._velmiraPointer = C.get_default_backend()"
      ".get_default_seat().create_virtual_device(C.InputDeviceType.POINTER_DEVICE);"
      "const p = global._velmiraPointer;";
  // Two motions, as a real pointer makes many: the first crosses into the window under the
  // target, the second moves within it, and only then comes the press.
  for (const int step : {1, 0}) {
    // With step 1 then 0, click(100, 200) moves to (101, 201) and then to (100, 200).
    eval(pointer + "p.notify_absolute_motion(G.get_monotonic_time(), " + std::to_string(x + step) +
         ", " + std::to_string(y + step) + "); 1");
    settle(150ms);
  }
  eval(pointer +
       "p.notify_button(G.get_monotonic_time(), C.BUTTON_PRIMARY, C.ButtonState.PRESSED); 1");
  settle(100ms);
  eval(pointer +
       "p.notify_button(G.get_monotonic_time(), C.BUTTON_PRIMARY, C.ButtonState.RELEASED); 1");
}

// Kills only the shell process. Its group is cleaned up by the TestChild destructor.
void GnomeShellSession::kill() { shell_->signal(SIGKILL); }

std::filesystem::path GnomeShellSession::screenshot(const std::string& name) {
  const auto file = dir_ / (name + ".png");
  GError* error = nullptr;
  // The shell's own screenshot service, which the test extension's unsafe mode opens to callers
  // other than the desktop's own.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, "org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
      "org.gnome.Shell.Screenshot", "Screenshot",
      g_variant_new("(bbs)", FALSE, FALSE, file.c_str()), G_VARIANT_TYPE("(bs)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    const std::string message = error ? error->message : "unknown";
    g_clear_error(&error);
    throw std::runtime_error("GNOME Shell took no screenshot: " + message);
  }
  gboolean ok = FALSE;
  // Only the success flag is read; the second string is skipped.
  g_variant_get(reply, "(b&s)", &ok, nullptr);
  g_variant_unref(reply);
  if (!ok) throw std::runtime_error("GNOME Shell took no screenshot");
  return file;
}

ClickRecorder::ClickRecorder(std::map<std::string, std::string> env) {
  // emplace keeps any value the caller already set, so these act only as defaults.
  env.emplace("GDK_BACKEND", "wayland");
  env.emplace("GSETTINGS_BACKEND", "memory");
  env.emplace("NO_AT_BRIDGE", "1");
  // Stdout is captured so that the "ready" and "press" lines can be read back.
  child_ = std::make_unique<TestChild>(std::vector<std::string>{VELMIRA_CLICK_RECORDER}, env, true);
}

bool ClickRecorder::awaitReady(std::chrono::milliseconds limit) {
  return waitFor([&] { return child_->readOutput().find("ready\n") != std::string::npos; },
                 limit);
}

// Counts every "press " printed so far: "ready\npress 10 20\npress 5 5\n" gives 2. The count is
// cumulative over the recorder's life.
int ClickRecorder::presses() {
  const std::string& out = child_->readOutput();
  int count = 0;
  for (auto at = out.find("press "); at != std::string::npos; at = out.find("press ", at + 1))
    ++count;
  return count;
}

// The condition is never true, so this always pumps the GLib main context for the full duration.
void settle(std::chrono::milliseconds duration) {
  waitFor([] { return false; }, duration);
}

}  // namespace velmira::testing

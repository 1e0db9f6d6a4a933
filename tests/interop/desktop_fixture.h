// For the tests of the built bundle, end to end on a private X server: each test copies the
// bundle with a test page as its start page, starts Velmira with private user folders, and reads
// what the page observed from a small HTTP endpoint of its own, which also hands the page its
// next command. Clicks and keys are real X events (xdotool).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/app_identity.h"
#include "common/base64.h"
#include "store/linux_bookmarks.h"
#include "testing/password_database.h"
#include "testing/platform/linux/gtk_test_environment.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace velmira::desktop_testing {

using nlohmann::json;
using velmira::testing::entriesStartingWith;
using velmira::testing::runUntil;
using velmira::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Collects the page's reports: one JSON object per POST.
class ReportServer {
 public:
  ReportServer() {
    server_ = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server_, "/report", onReport, this, nullptr);
    soup_server_add_handler(server_, "/command", onCommand, this, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      ADD_FAILURE() << "cannot listen: " << (error ? error->message : "");
      if (error) g_error_free(error);
      return;
    }
    GSList* uris = soup_server_get_uris(server_);
    if (uris) {
      char* text = g_uri_to_string(static_cast<GUri*>(uris->data));
      url_ = std::string(text) + "report";
      commandURL_ = std::string(text) + "command";
      g_free(text);
    }
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~ReportServer() {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
  const std::string& url() const { return url_; }
  const std::string& commandURL() const { return commandURL_; }
  // Queues a command for the page, which polls for the next one.
  void push(json command) { commands_.push_back(std::move(command)); }

  // The first report of `kind`, waiting up to `limit` for it.
  std::optional<json> await(const std::string& kind, std::chrono::milliseconds limit = 90s) {
    std::optional<json> found;
    runUntil(
        [&] {
          for (const auto& r : reports_)
            if (r.value("kind", "") == kind) {
              found = r;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }
  int count(const std::string& kind) const {
    int n = 0;
    for (const auto& r : reports_) n += r.value("kind", "") == kind;
    return n;
  }
  std::vector<json> all(const std::string& kind) const {
    std::vector<json> found;
    for (const auto& r : reports_)
      if (r.value("kind", "") == kind) found.push_back(r);
    return found;
  }

 private:
  static void onReport(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                       gpointer self) {
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    auto parsed = json::parse(std::string(data ? data : "", size), nullptr, false);
    g_bytes_unref(bytes);
    if (parsed.is_object()) static_cast<ReportServer*>(self)->reports_.push_back(parsed);
    soup_message_headers_append(soup_server_message_get_response_headers(message),
                                "Access-Control-Allow-Origin", "*");
    soup_server_message_set_status(message, 204, nullptr);
  }

  static void onCommand(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                        gpointer data) {
    auto* self = static_cast<ReportServer*>(data);
    std::string body = "{}";
    if (!self->commands_.empty()) {
      body = self->commands_.front().dump();
      self->commands_.erase(self->commands_.begin());
    }
    soup_message_headers_append(soup_server_message_get_response_headers(message),
                                "Access-Control-Allow-Origin", "*");
    soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, body.data(),
                                     body.size());
    soup_server_message_set_status(message, 200, nullptr);
  }

  SoupServer* server_ = nullptr;
  std::string url_, commandURL_;
  std::vector<json> commands_;
  std::vector<json> reports_;
};

// A child process of the test, reaped on the main context, killed if still running at the end.
class Child {
 public:
  // `ownGroup`: the child leads a process group of its own, which its children join.
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& overrides,
        const fs::path& log, bool ownGroup = false) {
    std::map<std::string, std::string> environment;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      const auto eq = entry.find('=');
      if (eq != std::string::npos) environment[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : overrides) environment[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : environment) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    GError* error = nullptr;
    const gboolean spawned =
        g_spawn_async_with_fds(nullptr, args.data(), envp.data(),
                               GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
                               ownGroup ? +[](gpointer) { ::setpgid(0, 0); } : nullptr, nullptr,
                               &pid_, -1, out, out, &error);
    ::close(out);
    if (!spawned) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << (error ? error->message : "");
      if (error) g_error_free(error);
      pid_ = 0;
      return;
    }
    status_ = std::make_shared<std::optional<int>>();
    g_child_watch_add(
        pid_,
        [](GPid pid, gint status, gpointer data) {
          auto* result = static_cast<std::shared_ptr<std::optional<int>>*>(data);
          **result = status;
          delete result;
          g_spawn_close_pid(pid);
        },
        new std::shared_ptr<std::optional<int>>(status_));
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() const { return pid_ > 0 && status_ && !status_->has_value(); }
  bool waitForExit(std::chrono::milliseconds limit) {
    return runUntil([&] { return !running(); }, limit);
  }
  std::optional<int> status() const { return status_ ? *status_ : std::nullopt; }
  // SIGTERM, then SIGKILL when it has not ended after 60 s.
  void stop() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    if (!waitForExit(60s)) {
      ::kill(pid_, SIGKILL);
      waitForExit(5s);
    }
  }
  GPid pid() const { return pid_; }

 private:
  GPid pid_ = 0;
  std::shared_ptr<std::optional<int>> status_;
};

std::string run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* out = nullptr;
  gint status = -1;
  g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
               &status, nullptr);
  std::string text = out ? out : "";
  g_free(out);
  return text;
}

// The lines of `text`, empty ones left out (xdotool prints one window id a line).
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> found;
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) found.push_back(text.substr(at, end - at));
  }
  return found;
}

// The X windows the tests wait on. Every wait has a generous limit, as a failure bound only: the
// machine may be busy.
bool isViewable(const std::string& window) {
  return run({"xwininfo", "-id", window}).find("Map State: IsViewable") != std::string::npos;
}
// Gives `window` the keyboard focus and waits until it has it, so that keys reach it.
bool focusWindow(const std::string& window) {
  return runUntil(
      [&] {
        if (!isViewable(window)) return false;
        run({"xdotool", "windowfocus", "--sync", window});
        return lines(run({"xdotool", "getwindowfocus"})) == std::vector<std::string>{window};
      },
      60s);
}
// The child of the root window that holds `window`: the window manager's frame around it.
std::string topLevelOf(std::string window) {
  for (int depth = 0; depth < 8; ++depth) {
    std::string root, parent;
    for (const auto& line : lines(run({"xwininfo", "-children", "-id", window}))) {
      const auto field = [&](const char* name) {
        const auto at = line.find(name);
        return at == std::string::npos
                   ? std::string()
                   : std::to_string(std::stoul(line.substr(at + std::strlen(name)), nullptr, 16));
      };
      if (root.empty()) root = field("Root window id: ");
      if (parent.empty()) parent = field("Parent window id: ");
    }
    if (root.empty() || parent.empty()) return {};
    if (parent == root) return window;
    window = parent;
  }
  return {};
}
// Whether the pointer, once at (x, y), is over `window`: the X server's answer, which honours
// the windows' input shapes.
bool pointerOver(const std::string& window, int x, int y) {
  run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
  for (const auto& line : lines(run({"xdotool", "getmouselocation", "--shell"})))
    if (line.starts_with("WINDOW=")) return line.substr(7) == topLevelOf(window);
  return false;
}

std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name);

bool hasProgram(const char* name) {
  gchar* found = g_find_program_in_path(name);
  g_free(found);
  return found != nullptr;
}

class DesktopBundle : public ::testing::Test {
 protected:
  // The folder of tests/interop whose files become the bundle's Web folder.
  virtual const char* pageFolder() const { return "desktop_page"; }

  void SetUp() override {
    const char* build = std::getenv("VELMIRA_BUILD_DIR");
    const char* source = std::getenv("VELMIRA_SOURCE_DIR");
    ASSERT_TRUE(build && source);
    // The bundle as it ships, with the test page as its start page.
    const fs::path from = fs::path(build) / "Velmira.app/Contents";
    contents_ = temp_ / "Velmira.app/Contents";
    fs::create_directories(contents_ / "MacOS");
    fs::create_directories(contents_ / "Resources/Web");
    // An identifier of its own names its lock and reopen socket, which lie in the user's one
    // temporary folder whatever the environment says: tests side by side never meet.
    static int tests = 0;
    identifier_ =
        "app.velmira.desktop.test-" + std::to_string(::getpid()) + "-" + std::to_string(++tests);
    auto info = json::parse(readText(from / "Info.json"));
    info["CFBundleIdentifier"] = identifier_;
    writeText(contents_ / "Info.json", info.dump());
    for (const char* folder : {"home", "runtime", "config", "data", "cache"})
      fs::create_directory(temp_ / folder);
    // That folder lies in the home the password database names. As root, the instances see a
    // database that names the test's home for the user, so that nothing they make (a killed
    // one's lock and reopen socket) outlives the test; without root they use the running user's
    // real home.
    ownHome_ = canBindPasswordDatabase();
    if (ownHome_) setPasswordDatabaseHome(temp_ / "home");
    lockFolder_ = ownHome_ ? velmira::userTemporaryFolder({.home = temp_ / "home"})
                           : velmira::userTemporaryFolder();
    const auto staged = entriesStartingWith(lockFolder_, "velmira-export-");
    stagedBefore_.insert(staged.begin(), staged.end());
    for (const char* program : {"MacOS/Velmira", "MacOS/velmira-desktop"})
      fs::copy_file(from / program, contents_ / program);
    fs::copy_file(from / "Resources/bridge.js", contents_ / "Resources/bridge.js");
    fs::copy(from / "Resources/WebExtensions", contents_ / "Resources/WebExtensions",
             fs::copy_options::recursive);
    fs::copy(from / "Resources/AI", contents_ / "Resources/AI", fs::copy_options::recursive);
    const fs::path page = fs::path(source) / "tests/interop" / pageFolder();
    for (const auto& file : fs::directory_iterator(page))
      writeText(contents_ / "Resources/Web" / file.path().filename(),
                replaceAll(replaceAll(readText(file.path()), "__REPORT_URL__", reports_.url()),
                           "__COMMAND_URL__", reports_.commandURL()));

    // An earlier test's window manager may have left its mark on the root window: the
    // application (and startWindowManager's wait) must not take it for a running one.
    run({"xprop", "-root", "-remove", "_NET_SUPPORTING_WM_CHECK"});
    fs::permissions(temp_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    environment_ = {
        {"HOME", (temp_ / "home").string()},
        {"XDG_RUNTIME_DIR", (temp_ / "runtime").string()},
        {"XDG_CONFIG_HOME", (temp_ / "config").string()},
        {"XDG_DATA_HOME", (temp_ / "data").string()},
        {"XDG_CACHE_HOME", (temp_ / "cache").string()},
        // No session bus: nothing may start one, and no status-notifier host answers.
        {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
        {"NO_AT_BRIDGE", "1"},
    };
  }

  void TearDown() override {
    fs::remove(lockFolder_ / (identifier_ + ".lock"));
    if (!ownHome_) return;
    // Nothing of this test's instances, not even a killed one's, lies in the user's own folder.
    const passwd* user = ::getpwuid(::geteuid());
    ASSERT_TRUE(user);
    const fs::path real = fs::path(user->pw_dir) / ".cache/velmira" / velmira::machineKey();
    for (const char* kind : {".lock", ".reopen"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(real / (identifier_ + kind)))) << real;
  }

  // The running instance's reopen socket.
  fs::path reopenChannel() const { return lockFolder_ / (identifier_ + ".reopen"); }

  // A library granted as "granted", holding notes.txt ("old").
  fs::path grantedLibrary() {
    const fs::path library = temp_ / "library";
    fs::create_directory(library);
    writeText(library / "notes.txt", "old");
    grantFolder("granted", library);
    return library;
  }
  // A writable grant of `folder` in the application's stored grants, as the picker makes it.
  void grantFolder(const std::string& grant, const fs::path& folder) {
    const auto bookmark = LinuxBookmarks().create(folder);
    ASSERT_TRUE(bookmark);
    const json defaults = {{"VelmiraFileGrants",
                            {{grant,
                              {{"bookmark", base64Encode(*bookmark)},
                               {"kind", "directory"},
                               {"writable", true},
                               {"fileName", folder.filename().string()}}}}}};
    const fs::path suite = temp_ / "config" / identifier_;
    fs::create_directories(suite);
    fs::permissions(suite, fs::perms::owner_all, fs::perm_options::replace);
    const int fd =
        ::open((suite / "defaults.json").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string text = defaults.dump();
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ::close(fd);
  }
  // The export staging folders this test's application made in the user's temporary folder.
  std::vector<fs::path> stagingFolders() const {
    std::vector<fs::path> made;
    for (auto& each : entriesStartingWith(lockFolder_, "velmira-export-"))
      if (!stagedBefore_.contains(each)) made.push_back(each);
    return made;
  }

  // `arguments` follow the launcher's own path.
  std::unique_ptr<Child> launch(bool ownGroup = false, std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), (contents_ / "MacOS/Velmira").string());
    return std::make_unique<Child>(inTheTestsHome(std::move(arguments)), environment_,
                                   temp_ / "velmira.log", ownGroup);
  }

  // `command` run where the password database names the test's home for the user (when root:
  // a mount namespace of its own, /etc/passwd bound to the test's copy), as the same process:
  // its pid is the command's.
  std::vector<std::string> inTheTestsHome(std::vector<std::string> command) const {
    if (!ownHome_) return command;
    return testing::withPasswordDatabase(passwordDatabase(), std::move(command));
  }
  // The test's copy of the password database, with `home` as the effective user's home.
  void setPasswordDatabaseHome(const fs::path& home) {
    testing::writePasswordDatabaseNaming(home, passwordDatabase());
  }
  fs::path passwordDatabase() const { return temp_ / "passwd"; }
  // Root may make mount namespaces (a container may still refuse them).
  static bool canBindPasswordDatabase() {
    static const bool can = [] {
      if (::geteuid() != 0) return false;
      gchar* argv[] = {const_cast<gchar*>("unshare"), const_cast<gchar*>("--mount"),
                       const_cast<gchar*>("true"), nullptr};
      gint status = -1;
      return g_spawn_sync(nullptr, argv, nullptr,
                          GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                      G_SPAWN_STDERR_TO_DEV_NULL),
                          nullptr, nullptr, nullptr, nullptr, &status, nullptr) &&
             g_spawn_check_wait_status(status, nullptr);
    }();
    return can;
  }

  // Velmira under strace, which sends the launcher `signal` at its exec of the desktop
  // program: the signal is made pending there, by the exec itself, with no moment for a test to
  // catch. Answers strace's process, which ends as the application does (strace's record goes
  // to strace.log); the application's own is applicationOf().
  std::unique_ptr<Child> launchSignalledAtTheExec(const char* signal) {
    // The leak check of a sanitizer build cannot run in a traced process.
    auto environment = environment_;
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment["ASAN_OPTIONS"] =
        std::string(asan ? asan : "") + (asan ? ":" : "") + "detect_leaks=0";
    return std::make_unique<Child>(
        inTheTestsHome({"strace", "-o", (temp_ / "strace.log").string(), "-e", "trace=execve", "-P",
                        (contents_ / "MacOS/velmira-desktop").string(), "-e",
                        std::string("inject=execve:signal=") + signal + ":when=1",
                        (contents_ / "MacOS/Velmira").string()}),
        environment, temp_ / "velmira.log");
  }
  // The application strace started, once it runs the desktop program (a name it keeps from
  // then on; strace's other children are short probes of its own).
  static pid_t applicationOf(const Child& strace) {
    pid_t found = 0;
    runUntil(
        [&] {
          const auto named = childrenNamed(strace.pid(), "velmira-desktop");
          if (!named.empty()) found = named.front();
          return found != 0 || !strace.running();
        },
        30s);
    return found;
  }
  // The state letter of /proc/<pid>/stat ('T' and 't': stopped); 0 once it is gone.
  static char processState(pid_t pid) {
    try {
      const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
      const auto close = stat.rfind(')');
      return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
    } catch (const std::exception&) {
      return 0;
    }
  }

  std::string log() { return readText(temp_ / "velmira.log"); }

  // A bare window manager (no panel, no status area), once it has come up: dialogs can then take
  // the keyboard focus and windows be iconified. `config`: an openbox configuration of the test's
  // own (none: openbox's defaults).
  std::unique_ptr<Child> startWindowManager(const fs::path& config = "/dev/null") {
    auto manager = std::make_unique<Child>(
        std::vector<std::string>{"openbox", "--sm-disable", "--config-file", config.string()},
        std::map<std::string, std::string>{}, temp_ / "openbox.log");
    const bool up = runUntil(
        [] {
          return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                 std::string::npos;
        },
        60s);
    EXPECT_TRUE(up) << "the window manager did not come up";
    return up ? std::move(manager) : nullptr;
  }

  // Ends the application as the session does and expects a clean exit (a sanitizer report or a
  // crash on the way out is not one).
  void stopAndExpectCleanExit(Child& app) {
    app.stop();
    ASSERT_TRUE(app.status()) << log();
    EXPECT_TRUE(WIFEXITED(*app.status())) << log();
    if (WIFEXITED(*app.status())) {
      EXPECT_EQ(WEXITSTATUS(*app.status()), 0) << log();
    }
  }

  TempDir temp_;
  ReportServer reports_;
  fs::path contents_;
  std::string identifier_;  // the bundle's
  fs::path lockFolder_;
  bool ownHome_ = false;  // the instances' lock folder lies in the test's home
  std::set<fs::path> stagedBefore_;
  std::map<std::string, std::string> environment_;
};

// The children of `parent` whose command name starts with `name`.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string process = entry.path().filename();
    if (process.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = readText(entry.path() / "stat");
    } catch (const std::exception&) {
      continue;  // the process ended while its file was read (ESRCH)
    }
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent && comm.rfind(name, 0) == 0) found.push_back(std::stoi(stat));
  }
  return found;
}

}  // namespace velmira::desktop_testing

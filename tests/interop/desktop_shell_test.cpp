// The built bundle's shell end to end: exports through the save panel, file inputs, the app
// scheme's refusals, signals and broken bundles (see desktop_fixture.h).
#include <sys/file.h>

#include <algorithm>
#include <functional>

#include "common/base64.h"
#include "common/unique_fd.h"
#include "desktop_fixture.h"
#include "store/linux_bookmarks.h"
#include "testing/codex_peers.h"

namespace velmira::desktop_testing {
namespace {

class DesktopShell : public DesktopBundle {
 protected:
  const char* pageFolder() const override { return "desktop_shell_page"; }

  void TearDown() override {
    if (windowManager_) windowManager_->stop();
    DesktopBundle::TearDown();
  }

  // The visible windows of `app`, first to last.
  static std::vector<std::string> visibleWindows(pid_t app) {
    return lines(run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app), "."}));
  }
  static std::vector<std::string> visibleWindows(const Child& app) {
    return visibleWindows(app.pid());
  }
  // A window `app` shows, other than `previous`, once it has the keyboard focus: a file chooser
  // while nothing else is open.
  static std::string awaitDialog(const Child& app, const std::string& previous = {}) {
    std::string dialog;
    runUntil(
        [&] {
          // Untitled, GDK names it after the program, as the workspace: that one stays hidden.
          for (const auto& id : visibleWindows(app))
            if (id != previous) dialog = id;
          return !dialog.empty();
        },
        60s);
    if (!dialog.empty() && !focusWindow(dialog)) return {};
    return dialog;
  }
  // Presses `key` in `dialog` until the dialog closes. A chooser ignores a confirmation until
  // its folder has loaded, which shows nowhere outside it: a user would press again.
  static bool pressUntilClosed(const std::string& dialog, const std::string& key) {
    return runUntil(
        [&] {
          run({"xdotool", "key", "--window", dialog, key});
          return runUntil([&] { return !isViewable(dialog); }, 3s);
        },
        60s);
  }
  // Types into the dialog's name field as a user would.
  static bool answerSaveDialog(const std::string& dialog, const std::string& path) {
    run({"xdotool", "key", "--window", dialog, "ctrl+a"});
    run({"xdotool", "type", "--window", dialog, path});
    return pressUntilClosed(dialog, "Return");
  }

  // A session bus of the test's own, for as long as the test runs; answers its address.
  std::string privateBus() {
    const std::string address = "unix:path=" + (temp_ / "bus").string();
    bus_ = std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                                            "--nopidfile", "--address=" + address},
                                   std::map<std::string, std::string>{}, temp_ / "bus.log");
    // The socket file appears at bind, before the daemon listens: wait for a connection that
    // the bus itself answers.
    EXPECT_TRUE(runUntil([&] { return !bus_->running() || busAnswers(address); }, 30s));
    EXPECT_TRUE(bus_->running()) << readText(temp_ / "bus.log");
    return address;
  }
  static bool busAnswers(const std::string& address) {
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection) return false;
    GVariant* id = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetId", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (id) g_variant_unref(id);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return id != nullptr;
  }

  std::unique_ptr<Child> windowManager_;
  std::unique_ptr<Child> bus_;
};

TEST_F(DesktopShell, BlobExportIsSavedWhereTheUserChoseAndLeavesNoStagingFolder) {
  windowManager_ = startWindowManager();  // so that dialogs can take the keyboard focus
  ASSERT_TRUE(windowManager_);
  auto app = launch();
  ASSERT_TRUE(reports_.await("loaded")) << log();
  fs::create_directory(temp_ / "chosen");

  reports_.push({{"do", "export"}, {"name", "reports/summary.csv"}, {"text", "a,b\n1,2\n"}});
  std::string dialog = awaitDialog(*app);
  ASSERT_FALSE(dialog.empty()) << "no save panel\n" << log();
  ASSERT_TRUE(answerSaveDialog(dialog, (temp_ / "chosen/summary.csv").string())) << log();
  EXPECT_TRUE(runUntil([&] { return readText(temp_ / "chosen/summary.csv") == "a,b\n1,2\n"; }, 60s))
      << log();
  EXPECT_TRUE(runUntil([&] { return stagingFolders().empty(); }, 10s));

  // A place nobody may write (root included): the failure shows an alert.
  reports_.push({{"do", "export"}, {"name", "third.txt"}, {"text", "y"}});
  dialog = awaitDialog(*app, dialog);
  ASSERT_FALSE(dialog.empty()) << log();
  ASSERT_TRUE(answerSaveDialog(dialog, "/proc/velmira-export-test.txt")) << log();
  std::string alert;
  runUntil(
      [&] {
        auto ids = visibleWindows(*app);
        if (ids.size() == 1 && ids[0] != dialog) alert = ids[0];
        return !alert.empty();
      },
      60s);
  EXPECT_FALSE(alert.empty()) << "no alert\n" << log();
  EXPECT_EQ(run({"xdotool", "getwindowname", alert}), "Velmira\n");
  EXPECT_TRUE(runUntil([&] { return stagingFolders().empty(); }, 10s));
  EXPECT_FALSE(fs::exists("/proc/velmira-export-test.txt"));
  ASSERT_TRUE(focusWindow(alert));
  EXPECT_TRUE(pressUntilClosed(alert, "Return"));
  EXPECT_TRUE(runUntil([&] { return visibleWindows(*app).empty(); }, 30s));

  // Cancelled: nothing written, nothing staged.
  reports_.push({{"do", "export"}, {"name", "other.txt"}, {"text", "x"}});
  dialog = awaitDialog(*app, dialog);
  ASSERT_FALSE(dialog.empty()) << log();
  EXPECT_TRUE(pressUntilClosed(dialog, "Escape"));
  EXPECT_TRUE(runUntil([&] { return visibleWindows(*app).empty(); }, 30s));
  EXPECT_TRUE(runUntil([&] { return stagingFolders().empty(); }, 30s));

  stopAndExpectCleanExit(*app);
}

TEST_F(DesktopShell, FifoAndNulInTheWebFolderAreRefusedWithoutHangingThePage) {
  ASSERT_EQ(::mkfifo((contents_ / "Resources/Web/pipe.js").c_str(), 0600), 0);
  auto app = launch();
  ASSERT_TRUE(reports_.await("loaded")) << log();
  reports_.push({{"do", "fetch"}, {"url", "velmira://desktop/pipe.js"}});
  reports_.push({{"do", "fetch"}, {"url", "velmira://desktop/index.html%00.css"}});
  reports_.push({{"do", "call"}, {"op", "sha256"}, {"args", {"YWJj"}}});
  ASSERT_TRUE(reports_.await("called", 60s)) << "the main thread hangs\n" << log();
  const auto fetched = reports_.all("fetched");
  ASSERT_EQ(fetched.size(), 2u);
  for (const auto& each : fetched) EXPECT_EQ(each["ok"], false) << each.dump();
  stopAndExpectCleanExit(*app);
}

TEST_F(DesktopShell, SigintToTheProcessGroupEndsTheApplication) {
  auto app = launch(/*ownGroup=*/true);
  ASSERT_TRUE(reports_.await("loaded")) << log();
  ASSERT_FALSE(childrenNamed(app->pid(), "WebKitWebProces").empty());
  // What Ctrl+C in a terminal does: the application and WebKit's helpers all get SIGINT.
  ASSERT_EQ(::kill(-app->pid(), SIGINT), 0);
  ASSERT_TRUE(app->waitForExit(30s)) << "the quit was cancelled\n" << log();
  ASSERT_TRUE(app->status());
  EXPECT_TRUE(WIFEXITED(*app->status())) << log();
  EXPECT_EQ(WEXITSTATUS(*app->status()), 0) << log();
  EXPECT_EQ(reports_.count("loaded"), 1);  // the workspace did not come back with a new page
}

TEST_F(DesktopShell, ASecondSigtermEndsAQuitThePageHoldsUp) {
  auto app = launch();
  ASSERT_TRUE(reports_.await("loaded")) << log();
  reports_.push({{"do", "hangShutdown"}});
  ASSERT_TRUE(reports_.await("hanging")) << log();
  const auto first = std::chrono::steady_clock::now();
  ::kill(app->pid(), SIGTERM);
  ::kill(app->pid(), SIGHUP);  // the same request, as a session's end sends both
  ASSERT_TRUE(reports_.await("shutdown-asked")) << log();
  // One sent more than a second later is the user's second request.
  runUntil([&] { return std::chrono::steady_clock::now() - first > 1100ms; }, 5s);
  EXPECT_TRUE(app->running()) << log();  // the page has not answered the quit
  ::kill(app->pid(), SIGTERM);
  ASSERT_TRUE(app->waitForExit(60s)) << log();
  ASSERT_TRUE(app->status());
  EXPECT_TRUE(WIFEXITED(*app->status())) << log();
  EXPECT_EQ(WEXITSTATUS(*app->status()), 128 + SIGTERM) << log();
}

// The three stop signals within the first moments of a start, and /proc's view of each.
bool signalIn(pid_t pid, const char* field, int signal) {
  const std::string status = readText("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find(std::string("\n") + field + ":\t");
  if (at == std::string::npos) return false;
  const auto mask = std::stoull(status.substr(at + std::strlen(field) + 3), nullptr, 16);
  return mask & (1ull << (signal - 1));
}

// The quit that each request to stop asks for: the page is asked to withdraw, the open save is
// aborted (its temporary removed) and the application ends cleanly, taking its reopen channel
// with it.
class DesktopShellStop : public DesktopShell,
                         public ::testing::WithParamInterface<std::vector<int>> {
 protected:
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
};

// Each signal alone, and the pair a session's end sends back to back (in either order): one
// quit, which runs to its end although the page takes its time to answer.
TEST_P(DesktopShellStop, EachStopSignalAsksTheQuitAndLeavesNothingBehind) {
  const std::vector<int> signals = GetParam();
  const fs::path library = temp_ / "library";
  fs::create_directory(library);
  writeText(library / "notes.txt", "old");
  grantFolder("granted", library);
  auto app = launch();
  ASSERT_TRUE(reports_.await("loaded")) << log();
  // Every process it started, the web view's included, takes a request to stop by default.
  for (const pid_t web : childrenNamed(app->pid(), "WebKit"))
    for (const int each : {SIGTERM, SIGINT, SIGHUP}) {
      EXPECT_FALSE(signalIn(web, "SigBlk", each)) << "process " << web << ", signal " << each;
      EXPECT_FALSE(signalIn(web, "SigIgn", each)) << "process " << web << ", signal " << each;
    }
  EXPECT_FALSE(childrenNamed(app->pid(), "WebKitWebProces").empty());
  reports_.push({{"do", "withdrawOnQuit"}, {"delay", 300}});
  const json handle = {
      {"grant", "granted"}, {"path", {"notes.txt"}}, {"kind", "file"}, {"name", "notes.txt"}};
  reports_.push({{"do", "openSave"}, {"handle", handle}, {"text", "new"}});
  const auto open = reports_.await("save-open");
  ASSERT_TRUE(open) << log();
  ASSERT_TRUE((*open)["chunk"].contains("value")) << open->dump();
  ASSERT_EQ(velmira::testing::entriesStartingWith(library, ".velmira-write-").size(), 1u);
  const fs::path channel = reopenChannel();
  ASSERT_TRUE(fs::exists(channel));

  for (const int signal : signals) ASSERT_EQ(::kill(app->pid(), signal), 0);
  ASSERT_TRUE(app->waitForExit(60s)) << log();
  ASSERT_TRUE(app->status());
  EXPECT_TRUE(WIFEXITED(*app->status())) << log();
  if (WIFEXITED(*app->status())) {
    EXPECT_EQ(WEXITSTATUS(*app->status()), 0) << log();
  }
  // The page was asked to withdraw for the quit; the open save was aborted after that.
  ASSERT_EQ(reports_.count("shutdown-asked"), 1) << "the page was not asked\n" << log();
  EXPECT_EQ(reports_.all("shutdown-asked")[0]["options"],
            (json{{"quitting", true}, {"discardUnsaved", false}}));
  EXPECT_TRUE(velmira::testing::entriesStartingWith(library, ".velmira-write-").empty());
  EXPECT_EQ(readText(library / "notes.txt"), "old");
  EXPECT_FALSE(fs::exists(channel));
}

INSTANTIATE_TEST_SUITE_P(Signals, DesktopShellStop,
                         ::testing::Values(std::vector<int>{SIGTERM}, std::vector<int>{SIGINT},
                                           std::vector<int>{SIGHUP},
                                           std::vector<int>{SIGTERM, SIGHUP},
                                           std::vector<int>{SIGHUP, SIGTERM}),
                         [](const auto& each) {
                           std::string name;
                           for (const int signal : each.param) name += sigabbrev_np(signal);
                           return name;
                         });

// A request to stop while the process is still the launcher (made pending at its exec of the
// desktop program) waits across the exec and ends the start cleanly, instead of killing it half
// made.
TEST_F(DesktopShell, AStopSignalDuringTheStartEndsItCleanly) {
  if (!hasProgram("strace")) VELMIRA_MISSING_PEER() << "strace is not installed";
  for (const char* signal : {"SIGTERM", "SIGHUP"}) {
    auto strace = launchSignalledAtTheExec(signal);
    ASSERT_TRUE(strace->waitForExit(90s)) << log();
    // The signal reached it at that exec, which the launcher makes with the lock and the reopen
    // channel made.
    const std::string traced = readText(temp_ / "strace.log");
    EXPECT_NE(traced.find(std::string("--- ") + signal + " "), std::string::npos) << traced;
    EXPECT_TRUE(WIFEXITED(*strace->status())) << signal << "\n" << log();
    if (WIFEXITED(*strace->status())) {
      EXPECT_EQ(WEXITSTATUS(*strace->status()), 0) << log();
    }
    EXPECT_FALSE(fs::exists(reopenChannel()));
  }
}

// From its first instruction the desktop program holds the lock and the reopen channel that
// the launcher made: a start during its load (here: while it is stopped before its first
// instruction) hands over its request, which shows the workspace once the loop runs.
TEST_F(DesktopShell, AStartDuringTheLoadIsHeard) {
  if (!hasProgram("strace")) VELMIRA_MISSING_PEER() << "strace is not installed";
  auto strace = launchSignalledAtTheExec("SIGSTOP");
  const pid_t app = applicationOf(*strace);
  ASSERT_NE(app, 0) << log();
  const auto stopped = [&] {
    const char state = processState(app);
    return state == 'T' || state == 't';
  };
  ASSERT_TRUE(runUntil(stopped, 30s)) << log();

  UniqueFd lock(::open((lockFolder_ / (identifier_ + ".lock")).c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(lock);
  EXPECT_NE(::flock(lock.get(), LOCK_EX | LOCK_NB), 0) << "the lock was not handed over";
  lock.reset();
  auto again = launch();
  ASSERT_TRUE(again->waitForExit(30s)) << log();
  EXPECT_TRUE(WIFEXITED(*again->status()));
  EXPECT_EQ(WEXITSTATUS(*again->status()), 0) << log();
  EXPECT_TRUE(stopped());  // the request waits in the channel's queue

  ASSERT_EQ(::kill(app, SIGCONT), 0);
  ASSERT_TRUE(reports_.await("loaded")) << log();
  EXPECT_TRUE(runUntil([&] { return !visibleWindows(app).empty(); }, 30s)) << log();
  ASSERT_EQ(::kill(app, SIGTERM), 0);
  ASSERT_TRUE(strace->waitForExit(60s)) << log();
  EXPECT_TRUE(WIFEXITED(*strace->status()));
  EXPECT_EQ(WEXITSTATUS(*strace->status()), 0) << log();
}

// Twenty starts at once: one instance stays, every other start hands it its request and ends
// with 0, and the workspace is shown.
TEST_F(DesktopShell, TwentyStartsAtOnceLeaveOneInstanceShowingItsWorkspace) {
  std::vector<std::unique_ptr<Child>> starts;
  for (int i = 0; i < 20; ++i) starts.push_back(launch());
  const auto ended = [&] {
    return std::count_if(starts.begin(), starts.end(), [](auto& c) { return !c->running(); });
  };
  ASSERT_TRUE(runUntil([&] { return ended() == 19; }, 60s)) << ended() << " ended\n" << log();
  Child* instance = nullptr;
  for (auto& start : starts) {
    if (start->running()) {
      instance = start.get();
      continue;
    }
    EXPECT_TRUE(WIFEXITED(*start->status()));
    EXPECT_EQ(WEXITSTATUS(*start->status()), 0) << log();
  }
  ASSERT_TRUE(instance);
  ASSERT_TRUE(reports_.await("loaded")) << log();
  EXPECT_TRUE(runUntil([&] { return !visibleWindows(*instance).empty(); }, 30s)) << log();
  EXPECT_EQ(ended(), 19);
  stopAndExpectCleanExit(*instance);
}

// A start that can neither run nor hand over its request says why in one line and fails: an
// item planted at the lock's name, or a lock held by something that does not listen.
TEST_F(DesktopShell, AStartThatCannotRunOrDeliverSaysWhy) {
  const fs::path lockFile = lockFolder_ / (identifier_ + ".lock");
  const fs::path target = temp_ / "target";
  writeText(target, "");
  const struct {
    std::function<void()> plant;
    std::string says;
  } cases[] = {
      {[&] { fs::create_symlink(target, lockFile); }, "no single-instance lock: "},
      {[&] { ASSERT_EQ(::mkfifo(lockFile.c_str(), 0600), 0); }, "no single-instance lock: "},
      {[&] { fs::create_directory(lockFile); }, "no single-instance lock: "},
      {[] {}, "did not take the request"},
  };
  for (const auto& c : cases) {
    fs::remove_all(temp_ / "velmira.log");
    c.plant();
    UniqueFd held;
    if (!fs::exists(fs::symlink_status(lockFile))) {
      held.reset(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    }
    auto app = launch();
    ASSERT_TRUE(app->waitForExit(30s)) << c.says << "\n" << log();
    EXPECT_TRUE(WIFEXITED(*app->status()));
    EXPECT_EQ(WEXITSTATUS(*app->status()), 1) << c.says;
    const std::string said = log();
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    fs::remove_all(lockFile);
  }
}

// One instance per user whatever the start's environment: a shell without XDG_RUNTIME_DIR (su,
// ssh, cron) or with another one finds the desktop's instance and hands it its request.
TEST_F(DesktopShell, AStartFromAnotherEnvironmentMeetsTheRunningInstance) {
  auto app = launch();
  ASSERT_TRUE(reports_.await("loaded")) << log();
  fs::create_directory(temp_ / "other-runtime");
  fs::permissions(temp_ / "other-runtime", fs::perms::owner_all, fs::perm_options::replace);
  for (const auto& runtime : {std::string(), (temp_ / "other-runtime").string()}) {
    environment_["XDG_RUNTIME_DIR"] = runtime;
    auto again = launch();
    ASSERT_TRUE(again->waitForExit(30s)) << "a second instance runs\n" << log();
    EXPECT_TRUE(WIFEXITED(*again->status()));
    EXPECT_EQ(WEXITSTATUS(*again->status()), 0) << log();
    EXPECT_TRUE(runUntil([&] { return !visibleWindows(*app).empty(); }, 30s)) << log();
  }
  EXPECT_TRUE(app->running());
  stopAndExpectCleanExit(*app);
}

// Ctrl+C in the terminal of a start without a display (scripts/run's way): the quit runs on
// its display and ends with 0, and neither the X server nor the reopen channel is left.
TEST_F(DesktopShell, CtrlCWithoutADisplayLetsTheQuitRunFirst) {
  environment_["DISPLAY"] = "";
  Child script({(fs::path(std::getenv("VELMIRA_SOURCE_DIR")) / "scripts/private-display").string(),
                (contents_ / "MacOS/Velmira").string()},
               environment_, temp_ / "velmira.log", /*ownGroup=*/true);
  ASSERT_TRUE(reports_.await("loaded")) << log();
  const auto servers = childrenNamed(script.pid(), "Xvfb");
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_TRUE(fs::exists(reopenChannel()));
  ASSERT_EQ(::kill(-script.pid(), SIGINT), 0);  // what Ctrl+C does
  ASSERT_TRUE(script.waitForExit(60s)) << log();
  EXPECT_TRUE(WIFEXITED(*script.status())) << log();
  EXPECT_EQ(WEXITSTATUS(*script.status()), 0) << log();
  EXPECT_EQ(reports_.count("loaded"), 1);
  EXPECT_FALSE(fs::exists(reopenChannel()));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(servers[0])));
}

// A status area on a private session bus: a StatusNotifierWatcher that takes every item, which
// makes the application's status item shown. It can click the item as a panel does.
class StatusArea {
 public:
  explicit StatusArea(const std::string& address) {
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) {
      ADD_FAILURE() << "no bus: " << (error ? error->message : "");
      if (error) g_error_free(error);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcher, nullptr);
    static const GDBusInterfaceVTable table = {onCall, onProperty, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0],
                                                &table, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    name_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher",
                                         G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                         nullptr);
  }
  ~StatusArea() {
    if (name_) g_bus_unown_name(name_);
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    if (bus_) g_object_unref(bus_);
  }
  bool hasItem() const { return !itemName_.empty(); }
  // What a middle click on the item sends.
  void middleClick() {
    bool done = false;
    g_dbus_connection_call(
        bus_, itemName_.c_str(), itemPath_.c_str(), "org.kde.StatusNotifierItem",
        "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          if (reply) g_variant_unref(reply);
          *static_cast<bool*>(data) = true;
        },
        &done);
    runUntil([&] { return done; }, 10s);
  }

 private:
  static constexpr char kWatcher[] =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "</interface></node>";
  static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* self = static_cast<StatusArea*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const char* item = nullptr;
      g_variant_get(parameters, "(&s)", &item);
      // A path on the caller's connection, or a bus name with the default path.
      self->itemName_ = item[0] == '/' ? sender : item;
      self->itemPath_ = item[0] == '/' ? item : "/StatusNotifierItem";
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* property, GError**, gpointer) {
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
      return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  GDBusConnection* bus_ = nullptr;
  unsigned object_ = 0;
  unsigned name_ = 0;
  std::string itemName_, itemPath_;
};

// The shell on a desktop with a status area, as a panel provides one.
class DesktopShellWithStatusArea : public DesktopShell {
 protected:
  void SetUp() override {
    DesktopShell::SetUp();
    if (!hasProgram("dbus-daemon")) VELMIRA_MISSING_PEER() << "dbus-daemon is not installed";
    const std::string address = privateBus();
    area_ = std::make_unique<StatusArea>(address);
    environment_["DBUS_SESSION_BUS_ADDRESS"] = address;
  }
  // The application, once its page has loaded and the status area holds its item.
  std::unique_ptr<Child> launchWithItem() {
    auto app = launch();
    if (!reports_.await("loaded") || !runUntil([&] { return area_->hasItem(); }, 30s)) {
      ADD_FAILURE() << "no status item\n" << log();
      return nullptr;
    }
    return app;
  }

  std::unique_ptr<StatusArea> area_;
};

// A middle click on the status item acts on the workspace as it is at the click: right after a
// start showed it (before the item's menu has caught up), the click hides it.
TEST_F(DesktopShellWithStatusArea, AMiddleClickActsOnTheWorkspaceAsItIsNow) {
  auto app = launchWithItem();
  ASSERT_TRUE(app);
  StatusArea& area = *area_;
  const auto shown = [&] { return !visibleWindows(*app).empty(); };

  area.middleClick();
  EXPECT_TRUE(runUntil(shown, 30s)) << "a middle click shows the hidden workspace\n" << log();
  for (int round = 0; round < 4; ++round) {
    area.middleClick();
    ASSERT_TRUE(runUntil([&] { return !shown(); }, 30s)) << round << "\n" << log();
    ASSERT_TRUE(launch()->waitForExit(30s));  // shows it again
    ASSERT_TRUE(runUntil(shown, 30s)) << log();
  }
  stopAndExpectCleanExit(*app);
}

// The taskbar entry and the window switcher show Velmira's mark, not a generic icon.
TEST_F(DesktopShellWithStatusArea, TheWindowCarriesTheMarkAsItsIcon) {
  const char* mark = "Resources/Web/velmira-mark-monochrome.svg";
  fs::copy_file(fs::path(std::getenv("VELMIRA_BUILD_DIR")) / "Velmira.app/Contents" / mark,
                contents_ / mark);
  auto app = launchWithItem();  // the item takes the mark too
  ASSERT_TRUE(app);
  ASSERT_TRUE(launch()->waitForExit(30s));  // shows the workspace
  std::vector<std::string> windows;
  ASSERT_TRUE(runUntil([&] { return !(windows = visibleWindows(*app)).empty(); }, 30s)) << log();
  bool marked = false;
  for (const auto& window : windows)
    marked = marked || run({"xprop", "-id", window, "_NET_WM_ICON"}).find("Icon (128 x 128)") !=
                           std::string::npos;
  EXPECT_TRUE(marked) << log();
  stopAndExpectCleanExit(*app);
}

TEST_F(DesktopShell, WithoutAStatusAreaOneLineTellsTheWayIn) {
  windowManager_ = startWindowManager();  // a bare one: no panel, no status area
  ASSERT_TRUE(windowManager_);
  auto app = launch();
  ASSERT_TRUE(reports_.await("loaded")) << log();
  EXPECT_TRUE(runUntil([&] { return log().find("no status area") != std::string::npos; }, 30s))
      << log();
  const std::string said = log();
  EXPECT_NE(said.find("to open the workspace, start Velmira again"), std::string::npos) << said;
  EXPECT_EQ(said.find("no status area"), said.rfind("no status area"));  // once
  stopAndExpectCleanExit(*app);
}

TEST_F(DesktopShell, BrokenBundlesSayWhyAndFail) {
  const fs::path extension = contents_ / "Resources/WebExtensions/libvelmira-web-extension.so";
  const std::string module = readText(extension);
  struct Case {
    fs::path moved;
    std::optional<std::string> replacement;  // what lies there instead, if anything
    std::string says;
    bool fifo = false;  // a FIFO lies there instead, which a reader must not wait on
  };
  const Case cases[] = {
      {contents_ / "Resources/bridge.js", std::nullopt, "bridge.js"},
      {contents_ / "Resources/Web", std::nullopt, "no Web folder"},
      {contents_ / "Resources/WebExtensions", std::nullopt, "no web-process extension"},
      // Present, but no module WebKit could load: an interrupted copy, or no module at all.
      {extension, module.substr(0, 4096), "libvelmira-web-extension.so) cannot be loaded: the"},
      {extension, "not a module\n", "libvelmira-web-extension.so) cannot be loaded: "},
      {extension, std::nullopt, "cannot be loaded: it is not a regular file", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(temp_ / "velmira.log");
    const fs::path kept = temp_ / "kept";
    fs::rename(c.moved, kept);
    if (c.replacement) writeText(c.moved, *c.replacement);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(c.moved.c_str(), 0600), 0);
    }
    auto app = launch();
    ASSERT_TRUE(app->waitForExit(60s)) << c.says << "\n" << log();
    ASSERT_TRUE(app->status());
    EXPECT_TRUE(WIFEXITED(*app->status()));
    EXPECT_EQ(WEXITSTATUS(*app->status()), 1) << c.says;
    const std::string said = log();
    const auto line = said.find("Velmira cannot start");
    EXPECT_NE(line, std::string::npos) << said;
    EXPECT_EQ(line, said.rfind("Velmira cannot start")) << said;  // one line
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(reports_.count("loaded"), 0);
    fs::remove_all(c.moved);
    fs::rename(kept, c.moved);
  }
}

}  // namespace
}  // namespace velmira::desktop_testing

// The built bundle's shell end to end: exports through the save panel, file inputs, the app
// scheme's refusals, signals and broken bundles (see desktop_fixture.h).
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <algorithm>
#include <functional>

#include "common/base64.h"
#include "common/unique_fd.h"
#include "desktop_fixture.h"
#include "store/linux_bookmarks.h"
#include "testing/as_user.h"
#include "testing/codex_peers.h"
#include "testing/prerequisites.h"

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
                         public ::testing::WithParamInterface<std::vector<int>> {};

// Each signal alone, and the pair a session's end sends back to back (in either order): one
// quit, which runs to its end although the page takes its time to answer.
TEST_P(DesktopShellStop, EachStopSignalAsksTheQuitAndLeavesNothingBehind) {
  const std::vector<int> signals = GetParam();
  const fs::path library = grantedLibrary();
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
// instruction) hands over its request, which waits in the channel's queue until the loop
// runs and shows the workspace; the start ends once it has been answered.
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
  // It waits for the instance's answer, which a stopped instance cannot give.
  const auto waitsForTheAnswer = [&] {
    try {
      const long call = std::stol(readText("/proc/" + std::to_string(again->pid()) + "/syscall"));
      return call == SYS_poll || call == SYS_ppoll;
    } catch (const std::exception&) {
      return false;
    }
  };
  ASSERT_TRUE(runUntil(waitsForTheAnswer, 30s)) << log();
  EXPECT_TRUE(stopped());
  ASSERT_EQ(::kill(app, SIGCONT), 0);
  ASSERT_TRUE(again->waitForExit(60s)) << log();
  EXPECT_TRUE(WIFEXITED(*again->status()));
  EXPECT_EQ(WEXITSTATUS(*again->status()), 0) << log();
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

// A start that can neither run nor hand over its request says why in one line and fails, the
// desktop program started on its own as the launcher: an item planted at the lock's name, or a
// lock held by something that does not listen.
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
  for (const char* program : {"MacOS/Velmira", "MacOS/velmira-desktop"}) {
    for (const auto& c : cases) {
      fs::remove_all(temp_ / "velmira.log");
      c.plant();
      UniqueFd held;
      if (!fs::exists(fs::symlink_status(lockFile))) {
        held.reset(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
      }
      Child app(inTheTestsHome({(contents_ / program).string()}), environment_,
                temp_ / "velmira.log");
      ASSERT_TRUE(app.waitForExit(30s)) << program << ": " << c.says << "\n" << log();
      EXPECT_TRUE(WIFEXITED(*app.status()));
      EXPECT_EQ(WEXITSTATUS(*app.status()), 1) << program << ": " << c.says;
      const std::string said = log();
      EXPECT_NE(said.find(c.says), std::string::npos) << program << ": " << said;
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << program << ": " << said;
      fs::remove_all(lockFile);
    }
  }
}

// Clients of the user's that hold the reopen channel idle (as many as it serves at once) do not
// keep a start from showing the workspace: the start ends with 0 only once it has.
TEST_F(DesktopShell, IdleClientsOnTheReopenChannelDoNotKeepAStartFromBeingServed) {
  auto app = launch();
  ASSERT_TRUE(reports_.await("loaded")) << log();
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 4; ++i) {
    idle.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, reopenChannel().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(
        ::connect(idle.back().get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
        0);
  }
  // Served: the idle ones are accepted and wait for their request.
  runUntil([] { return false; }, 500ms);
  ASSERT_TRUE(visibleWindows(*app).empty());
  auto again = launch();
  ASSERT_TRUE(again->waitForExit(30s)) << log();
  EXPECT_TRUE(WIFEXITED(*again->status()));
  EXPECT_EQ(WEXITSTATUS(*again->status()), 0) << log();
  EXPECT_TRUE(runUntil([&] { return !visibleWindows(*app).empty(); }, 30s)) << log();
  stopAndExpectCleanExit(*app);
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

// The places where a start's private folder could be sought outside the user's own: the shared
// /tmp, which every user writes, and the runtime folder /run/user/UID, which exists only while
// a session does. Both are the test's own here, in a private mount namespace, so that the test
// decides what lies there and when.
class DesktopShellInNamespace : public DesktopShell {
 protected:
  void TearDown() override {
    if (namespace_) namespace_->stop();
    DesktopShell::TearDown();
  }

  // A process in a mount namespace of its own with an empty /tmp (the test's folder bound back
  // in), an empty /run/user and the test's password database (see inTheTestsHome); false when
  // none can be made. The X server is reached through its abstract socket, which no mount hides.
  bool makeNamespace() {
    namespace_ = std::make_unique<Child>(
        std::vector<std::string>{
            "unshare", "--mount", "--propagation", "private", "sh", "-c",
            "exec 3<\"$1\" && mkdir -p /run/user && mount -t tmpfs -o mode=0755 tmpfs /run/user "
            "&& mount -t tmpfs -o mode=1777 tmpfs /tmp && mkdir -p \"$1\" && "
            "mount --no-canonicalize --bind /proc/self/fd/3 \"$1\" && exec 3<&- && "
            "mount --bind \"$2\" /etc/passwd && touch \"$1/namespace-ready\" && exec sleep 600",
            "sh", temp_.path().string(), passwordDatabase().string()},
        std::map<std::string, std::string>{}, temp_ / "namespace.log");
    return runUntil([&] { return fs::exists(temp_ / "namespace-ready") || !namespace_->running(); },
                    30s) &&
           namespace_->running();
  }
  // `path` as the namespace's processes see it.
  fs::path inNamespace(const fs::path& path) const {
    return "/proc/" + std::to_string(namespace_->pid()) + "/root" + path.native();
  }
  std::unique_ptr<Child> launchInNamespace() {
    auto environment = environment_;
    environment["LSAN_OPTIONS"] = leakOptionsInTheTestsFolder();
    return std::make_unique<Child>(
        std::vector<std::string>{"nsenter",
                                 "--mount=/proc/" + std::to_string(namespace_->pid()) + "/ns/mnt",
                                 "--", (contents_ / "MacOS/Velmira").string()},
        environment, temp_ / "velmira.log");
  }
  // The leak check's options, its suppressions file copied into the test's folder: the
  // namespace's empty /tmp hides a checkout that lies under /tmp, and a file the leak check
  // cannot read ends the application.
  std::string leakOptionsInTheTestsFolder() const {
    const char* given = std::getenv("LSAN_OPTIONS");
    std::string options;
    for (const auto& option : split(given ? given : "", ':')) {
      std::string each = option;
      if (each.starts_with("suppressions=")) {
        const fs::path copy = temp_ / "lsan.supp";
        fs::copy_file(each.substr(std::strlen("suppressions=")), copy,
                      fs::copy_options::overwrite_existing);
        each = "suppressions=" + copy.string();
      }
      options += (options.empty() ? "" : ":") + each;
    }
    return options;
  }
  static std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0, end; at <= text.size() && !text.empty(); at = end + 1) {
      end = text.find(separator, at);
      if (end == std::string::npos) end = text.size();
      pieces.push_back(text.substr(at, end - at));
    }
    return pieces;
  }

  std::unique_ptr<Child> namespace_;
};

class DesktopShellPlants : public DesktopShellInNamespace,
                           public ::testing::WithParamInterface<const char*> {
 protected:
  // Another user's item of the kind the test names at `at` in the namespace.
  void plant(const fs::path& at) {
    const std::string kind = GetParam();
    const fs::path item = inNamespace(at);
    if (kind == std::string("linkLoop")) {
      fs::create_symlink(at, item);
    } else if (kind == std::string("linkIntoAClosedFolder")) {
      const fs::path closed = inNamespace("/tmp/closed");
      if (!fs::exists(closed)) {
        fs::create_directory(closed);
        fs::permissions(closed, fs::perms::owner_all, fs::perm_options::replace);
        ASSERT_EQ(::chown(closed.c_str(), testing::kNobody, testing::kNobody), 0);
      }
      fs::create_symlink("/tmp/closed/inside", item);
    } else if (kind == std::string("folder")) {
      fs::create_directory(item);
      fs::permissions(item, fs::perms::owner_all, fs::perm_options::replace);
    } else if (kind == std::string("file")) {
      writeText(item, "");
    } else if (kind == std::string("fifo")) {
      ASSERT_EQ(::mkfifo(item.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/nonexistent/velmira", item);
    }
    ASSERT_EQ(::lchown(item.c_str(), testing::kNobody, testing::kNobody), 0) << item;
  }
};

// Another user's item at every such place neither stops the user's start nor, once removed
// while that instance runs, lets a later start run beside it; neither does the runtime folder
// that a session makes while the instance runs. Every later start, inside the namespace or out,
// meets the instance and shows its workspace.
TEST_P(DesktopShellPlants, AnotherUsersItemNeitherStopsNorSplitsTheUsersStarts) {
  VELMIRA_NEED(::geteuid() == 0 && testing::canSwitchUser(),
               "root (a mount namespace of the test's own, items of another user)");
  VELMIRA_NEED(makeNamespace(), "a private mount namespace (unshare)")
      << ": " << readText(temp_ / "namespace.log");
  const std::string uid = std::to_string(::geteuid());
  const fs::path places[] = {"/tmp/velmira-" + uid, "/run/user/" + uid};
  for (const fs::path& at : places) {
    ASSERT_FALSE(fs::exists(fs::symlink_status(inNamespace(at)))) << at;
    plant(at);
    if (HasFatalFailure()) return;
  }

  auto first = launchInNamespace();
  ASSERT_TRUE(reports_.await("loaded")) << log();
  for (const fs::path& at : places) fs::remove_all(inNamespace(at));
  const fs::path runtime = inNamespace(places[1]);
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);

  for (const bool inside : {true, false}) {
    auto again = inside ? launchInNamespace() : launch();
    ASSERT_TRUE(again->waitForExit(30s)) << "a second instance runs\n" << log();
    EXPECT_TRUE(WIFEXITED(*again->status()));
    EXPECT_EQ(WEXITSTATUS(*again->status()), 0) << log();
  }
  EXPECT_TRUE(runUntil([&] { return !visibleWindows(*first).empty(); }, 30s)) << log();
  EXPECT_TRUE(first->running());
  stopAndExpectCleanExit(*first);
}

INSTANTIATE_TEST_SUITE_P(Plants, DesktopShellPlants,
                         ::testing::Values("linkLoop", "linkIntoAClosedFolder", "folder", "file",
                                           "fifo", "danglingLink"),
                         [](const auto& each) { return std::string(each.param); });

// A home whose path is long (a network home, a long user name) puts the reopen socket beyond
// what a socket address holds: a second start still shows the running instance's workspace.
// The user's home is the test's own in the namespace's password database.
TEST_F(DesktopShellInNamespace, AStartWithALongHomeIsServed) {
  VELMIRA_NEED(::geteuid() == 0, "root (a mount namespace of the test's own)");
  const fs::path home = temp_ / std::string(110, 'h');
  fs::create_directory(home);
  fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace);
  setPasswordDatabaseHome(home);
  VELMIRA_NEED(makeNamespace(), "a private mount namespace (unshare)")
      << ": " << readText(temp_ / "namespace.log");
  auto first = launchInNamespace();
  ASSERT_TRUE(reports_.await("loaded")) << log();
  const fs::path channel =
      home / ".cache/velmira" / lockFolder_.filename() / (identifier_ + ".reopen");
  ASSERT_GT(channel.native().size(), sizeof(sockaddr_un::sun_path));
  EXPECT_TRUE(runUntil([&] { return fs::is_socket(channel); }, 30s)) << log();
  auto again = launchInNamespace();
  ASSERT_TRUE(again->waitForExit(30s)) << "a second instance runs\n" << log();
  EXPECT_TRUE(WIFEXITED(*again->status()));
  EXPECT_EQ(WEXITSTATUS(*again->status()), 0) << log();
  EXPECT_TRUE(runUntil([&] { return !visibleWindows(*first).empty(); }, 30s)) << log();
  stopAndExpectCleanExit(*first);
  EXPECT_FALSE(fs::exists(fs::symlink_status(channel)));
}

// A ~/.cache of the user's that leads into a folder that every user writes, where another
// user made velmira/ first (open to all, so that the user could make the lock's folder in it and
// that user could move it away under a running instance): every start refuses in one line naming
// the folder, and none runs, so no start ever runs beside another. The user's home is the test's
// own in the namespace's password database.
TEST_F(DesktopShellInNamespace, ACacheInAFolderEveryUserWritesRefusesEveryStart) {
  VELMIRA_NEED(::geteuid() == 0 && testing::canSwitchUser(),
               "root (a mount namespace of the test's own, a folder of another user)");
  const fs::path home = temp_ / "home", shared = temp_ / "shared";
  for (const auto& [folder, mode] :
       {std::pair(home, 0700), std::pair(shared, 01777), std::pair(shared / "velmira", 0777)}) {
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), static_cast<mode_t>(mode)), 0);
  }
  ASSERT_EQ(::chown((shared / "velmira").c_str(), testing::kNobody, testing::kNobody), 0);
  fs::remove_all(home / ".cache");  // the fixture's own folder for its instances
  fs::create_directory_symlink(shared, home / ".cache");
  setPasswordDatabaseHome(home);
  VELMIRA_NEED(makeNamespace(), "a private mount namespace (unshare)")
      << ": " << readText(temp_ / "namespace.log");
  for (int start = 0; start < 2; ++start) {
    fs::remove_all(temp_ / "velmira.log");
    auto app = launchInNamespace();
    ASSERT_TRUE(app->waitForExit(30s)) << "an instance runs\n" << log();
    EXPECT_TRUE(WIFEXITED(*app->status()));
    EXPECT_EQ(WEXITSTATUS(*app->status()), 1) << log();
    const std::string said = log();
    EXPECT_NE(said.find(shared.string() + " can be written by other users"), std::string::npos)
        << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  }
  EXPECT_TRUE(fs::is_empty(shared / "velmira"));
}

// Ctrl+C in the terminal of a start without a display (scripts/run's way): the quit runs on
// its display and ends with 0, and neither the X server nor the reopen channel is left.
TEST_F(DesktopShell, CtrlCWithoutADisplayLetsTheQuitRunFirst) {
  environment_["DISPLAY"] = "";
  Child script(
      inTheTestsHome(
          {(fs::path(std::getenv("VELMIRA_SOURCE_DIR")) / "scripts/private-display").string(),
           (contents_ / "MacOS/Velmira").string()}),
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
  // A text property of the item, as a panel reads it.
  std::string property(const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, itemName_.c_str(), itemPath_.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!reply) return {};
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                           ? g_variant_get_string(value, nullptr)
                           : "";
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  }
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

// How many pixels of the item's icon stand out from a panel of colour `panel` (0 or 1), drawn
// at a panel's 22 pixels: recoloured to the panel's foreground, as GNOME Shell and KDE do with a
// symbolic icon, or as the file draws it, as swaybar and older trays do.
int pixelsStandingOut(const std::string& themePath, const std::string& icon, bool recoloured,
                      double panel) {
  GtkIconTheme* theme = gtk_icon_theme_new();
  const gchar* path[] = {themePath.c_str()};
  gtk_icon_theme_set_search_path(theme, path, 1);
  GtkIconInfo* info =
      gtk_icon_theme_lookup_icon(theme, icon.c_str(), 22, GTK_ICON_LOOKUP_FORCE_SIZE);
  g_object_unref(theme);
  if (!info) return -1;
  const double foreground = 1 - panel;
  const GdkRGBA text = {foreground, foreground, foreground, 1};
  GdkPixbuf* pixels = recoloured ? gtk_icon_info_load_symbolic(info, &text, nullptr, nullptr,
                                                               nullptr, nullptr, nullptr)
                                 : gtk_icon_info_load_icon(info, nullptr);
  g_object_unref(info);
  if (!pixels || gdk_pixbuf_get_n_channels(pixels) != 4) return -1;
  int standing = 0;
  const int stride = gdk_pixbuf_get_rowstride(pixels);
  const guchar* data = gdk_pixbuf_read_pixels(pixels);
  for (int y = 0; y < gdk_pixbuf_get_height(pixels); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(pixels); ++x) {
      const guchar* p = data + y * stride + x * 4;
      const double alpha = p[3] / 255.0;
      const double light = (0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]) / 255.0;
      standing += std::abs(alpha * light + (1 - alpha) * panel - panel) > 0.4;
    }
  g_object_unref(pixels);
  return standing;
}

// The mark is seen on a black and on a white panel, whether the panel recolours it or not.
TEST_F(DesktopShellWithStatusArea, TheMarkStandsOutOnDarkAndLightPanels) {
  for (const char* mark : {"velmira-mark-monochrome.svg", "velmira-mark-monochrome-symbolic.svg"})
    fs::copy_file(
        fs::path(std::getenv("VELMIRA_BUILD_DIR")) / "Velmira.app/Contents/Resources/Web" / mark,
        contents_ / "Resources/Web" / mark);
  auto app = launchWithItem();
  ASSERT_TRUE(app);
  const std::string icon = area_->property("IconName");
  const std::string themePath = area_->property("IconThemePath");
  EXPECT_TRUE(icon.ends_with("-symbolic")) << icon;  // what hosts recolour
  // About a sixth of the icon is the mark: 80 of its 484 pixels.
  for (const bool recoloured : {true, false})
    for (const double panel : {0.0, 1.0})
      EXPECT_GE(pixelsStandingOut(themePath, icon, recoloured, panel), 40)
          << icon << " in " << themePath << (recoloured ? ", recoloured" : ", as drawn") << " on a "
          << (panel ? "white" : "black") << " panel";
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

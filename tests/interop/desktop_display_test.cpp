// The built bundle and its X display: the workspace on every virtual desktop, a display that
// goes away under the running application, and a server that refuses it at the start (see
// desktop_fixture.h).
#include <spawn.h>

#include "common/base64.h"
#include "desktop_fixture.h"
#include "store/linux_bookmarks.h"
#include "testing/codex_peers.h"
#include "testing/platform/linux/display_server_stop.h"

namespace velmira::desktop_testing {
namespace {

// An X server of the test's own, which the test can take away under the application.
class PrivateXServer {
 public:
  explicit PrivateXServer(std::vector<std::string> options = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // where it writes its number
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb", "-displayfd",  "3",         "-screen",
                                     "0",    "1280x800x24", "-nolisten", "tcp"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~PrivateXServer() { kill(SIGTERM); }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  void kill(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class DesktopDisplay : public DesktopBundle {
 protected:
  const char* pageFolder() const override { return "desktop_shell_page"; }

  void TearDown() override {
    // The run's one X server keeps the desktops a test made for the next window manager.
    if (!desktopsBefore_.empty()) {
      run({"xdotool", "set_desktop", "0"});
      run({"xdotool", "set_num_desktops", desktopsBefore_});
    }
    if (windowManager_) windowManager_->stop();
    DesktopBundle::TearDown();
  }

  // Gives the window manager `count` virtual desktops for this test.
  void setDesktops(const char* count) {
    const auto before = lines(run({"xdotool", "get_num_desktops"}));
    if (desktopsBefore_.empty() && !before.empty()) desktopsBefore_ = before.front();
    run({"xdotool", "set_num_desktops", count});
  }

  // The lines Velmira wrote that contain `text`.
  std::vector<std::string> linesSaying(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& line : lines(log()))
      if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
  }

  std::unique_ptr<Child> windowManager_;
  std::string desktopsBefore_;
};

// With no status area the shown workspace is on every virtual desktop, so a start from another
// one shows it there instead of taking the user back to the first; also after the window
// manager put the hidden (iconified) window on one desktop alone, as GNOME's does.
TEST_F(DesktopDisplay, TheWorkspaceIsOnEveryDesktopWithoutAStatusArea) {
  windowManager_ = startWindowManager();
  ASSERT_TRUE(windowManager_);
  setDesktops("2");
  auto app = launch();
  ASSERT_TRUE(reports_.await("loaded")) << log();
  ASSERT_TRUE(runUntil([&] { return log().find("no status area") != std::string::npos; }, 30s))
      << log();
  const auto shownWindow = [&] {
    const auto shown = lines(
        run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app->pid()), "."}));
    return shown.empty() ? std::string() : shown.back();
  };
  const auto onEveryDesktop = [](const std::string& window) {
    return runUntil(
        [&] {
          return run({"xprop", "-id", window, "_NET_WM_DESKTOP"}).find("= 4294967295") !=
                 std::string::npos;
        },
        10s);
  };
  const auto currentDesktop = [] { return lines(run({"xdotool", "get_desktop"})); };
  std::string window;
  for (const char* desktop : {"0", "1"}) {
    SCOPED_TRACE(std::string("started from desktop ") + desktop);
    run({"xdotool", "set_desktop", desktop});
    ASSERT_TRUE(
        runUntil([&] { return currentDesktop() == std::vector<std::string>{desktop}; }, 10s));
    ASSERT_TRUE(launch()->waitForExit(30s));  // shows the workspace
    ASSERT_TRUE(runUntil([&] { return !(window = shownWindow()).empty(); }, 30s)) << log();
    EXPECT_TRUE(onEveryDesktop(window)) << run({"xprop", "-id", window, "_NET_WM_DESKTOP"});
    EXPECT_EQ(currentDesktop(), std::vector<std::string>{desktop});
    ASSERT_TRUE(focusWindow(window));
    run({"xdotool", "key", "ctrl+w"});
    ASSERT_TRUE(runUntil([&] { return shownWindow().empty(); }, 30s)) << log();
    run({"xdotool", "set_desktop_for_window", window, "0"});
    ASSERT_TRUE(runUntil(
        [&] {
          return run({"xprop", "-id", window, "_NET_WM_DESKTOP"}).find("= 0") != std::string::npos;
        },
        10s));
  }
  stopAndExpectCleanExit(*app);
}

// The display server goes away under the running application, its workspace shown with a card,
// while it waits for one of the server's answers (a show asks for the server's time): the quit's
// own part runs (the open save aborted, the companion stopped, the reopen channel removed) and one
// line says why.
TEST_F(DesktopDisplay, ALostDisplayEndsTheApplicationAfterItsQuit) {
  PrivateXServer server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not come up";
  environment_["DISPLAY"] = server.display();
  const fs::path library = grantedLibrary();
  auto app = launch();
  ASSERT_TRUE(reports_.await("loaded")) << log();
  const json card = json::array({json::array({1000, 600, 200, 100})});
  reports_.push({{"do", "call"}, {"op", "hit-regions"}, {"args", json::array({card})}});
  ASSERT_TRUE(reports_.await("called")) << log();
  ASSERT_TRUE(launch()->waitForExit(30s));  // shows the workspace
  ASSERT_TRUE(runUntil(
      [&] {
        return !lines(run({"env", "DISPLAY=" + server.display(), "xdotool", "search", "--all",
                           "--onlyvisible", "--pid", std::to_string(app->pid()), "--name",
                           "^Velmira$"}))
                    .empty();
      },
      30s))
      << log();
  const json handle = {
      {"grant", "granted"}, {"path", {"notes.txt"}}, {"kind", "file"}, {"name", "notes.txt"}};
  reports_.push({{"do", "openSave"}, {"handle", handle}, {"text", "new"}});
  ASSERT_TRUE(reports_.await("save-open")) << log();
  ASSERT_EQ(velmira::testing::entriesStartingWith(library, ".velmira-write-").size(), 1u);
  reports_.push({{"do", "call"}, {"op", "ai"}, {"args", {"status", json::object()}}});
  ASSERT_TRUE(runUntil([&] { return reports_.count("called") == 2; }, 90s)) << log();
  const auto companion = childrenNamed(app->pid(), "velmira-ai-stdi");
  ASSERT_EQ(companion.size(), 1u) << log();
  ASSERT_TRUE(fs::exists(reopenChannel()));

  // The server ends while Velmira waits for one of its answers.
  ASSERT_TRUE(velmira::testing::stopServerUnderARequest(server.pid(), app->pid())) << log();
  server.kill(SIGKILL);
  ASSERT_TRUE(app->waitForExit(60s)) << log();
  ASSERT_TRUE(app->status());
  EXPECT_TRUE(WIFEXITED(*app->status())) << log();
  if (WIFEXITED(*app->status())) {
    EXPECT_EQ(WEXITSTATUS(*app->status()), 1) << log();
  }
  const auto said = linesSaying("display");
  ASSERT_EQ(said.size(), 1u) << log();
  EXPECT_NE(said[0].find("Velmira lost its X11 display " + server.display()), std::string::npos)
      << said[0];
  EXPECT_TRUE(velmira::testing::entriesStartingWith(library, ".velmira-write-").empty());
  EXPECT_EQ(readText(library / "notes.txt"), "old");
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(companion[0])));
  EXPECT_FALSE(fs::exists(reopenChannel()));
}

// A server that refuses Velmira for want of its cookie says so in one line: no cookie for the
// display at all, and a wrong one.
TEST_F(DesktopDisplay, AnXServerThatRefusesTheConnectionIsNamed) {
  if (!hasProgram("xauth")) VELMIRA_MISSING_PEER() << "xauth is not installed";
  const std::string cookie(32, 'a'), wrong(32, 'b');
  const fs::path serverAuth = temp_ / "server.auth";
  writeText(serverAuth, "");
  // The server takes every cookie of its file, whatever display the entry names.
  run({"xauth", "-f", serverAuth.string(), "add", ":0", "MIT-MAGIC-COOKIE-1", cookie});
  PrivateXServer server({"-auth", serverAuth.string()});
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not come up";
  struct Case {
    const char* name;
    std::optional<std::string> clientCookie;
  };
  for (const Case& c : {Case{"no cookie", std::nullopt}, Case{"a wrong cookie", wrong}}) {
    fs::remove(temp_ / "velmira.log");
    const fs::path clientAuth = temp_ / (std::string("client-") + c.name);
    writeText(clientAuth, "");
    if (c.clientCookie)
      run({"xauth", "-f", clientAuth.string(), "add", server.display(), "MIT-MAGIC-COOKIE-1",
           *c.clientCookie});
    environment_["DISPLAY"] = server.display();
    environment_["XAUTHORITY"] = clientAuth.string();
    auto app = launch();
    ASSERT_TRUE(app->waitForExit(60s)) << c.name << "\n" << log();
    ASSERT_TRUE(app->status());
    EXPECT_TRUE(WIFEXITED(*app->status())) << c.name << "\n" << log();
    if (WIFEXITED(*app->status())) {
      EXPECT_EQ(WEXITSTATUS(*app->status()), 1) << c.name;
    }
    EXPECT_EQ(lines(log()).size(), 1u) << c.name << "\n" << log();
    EXPECT_EQ(linesSaying("Velmira cannot use the X11 display " + server.display() + ":").size(),
              1u)
        << c.name << "\n"
        << log();
    EXPECT_EQ(linesSaying("X authorisation").size(), 1u) << c.name << "\n" << log();
  }
}

}  // namespace
}  // namespace velmira::desktop_testing

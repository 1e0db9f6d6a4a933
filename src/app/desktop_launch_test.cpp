/*
 * Checks a desktop launch on a fake platform: the lock file, menus, window, web view, agents,
 * start page, updater and volume observers, and the failures that stop a launch early. A second
 * Desktop run on its own thread with its own platform and queue plays another process, showing the
 * single-instance hand-off while the test's queue serves the first instance through pollWatches().
 * Later tests fire the callbacks the launch installed and follow agent tool calls and the update
 * restart check. Those checks run through the companion status, the page and the count of active
 * agent calls.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>

#include "app/page_scripts.h"
#include "app/single_instance_lock.h"
#include "common/app_identity.h"
#include "testing/app/desktop_fixture.h"
#include "testing/task_outcome.h"

namespace velmira::testing {
namespace {

using nlohmann::json;

TEST_F(DesktopTest, LaunchBuildsEverythingInOrderAndShowsNothing) {
  launch();
  // Lock, named after the bundle identifier, private to the user.
  const auto lockFile = dir / "tmp/app.velmira.desktop.lock";
  ASSERT_TRUE(std::filesystem::exists(lockFile));
  // Only owner read and write may be set; masking with perms::all drops the special bits before
  // comparing.
  EXPECT_EQ(std::filesystem::status(lockFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Menus: the application menu, then Edit with its five commands.
  auto menu = platform.app.mainMenu;
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->items.size(), 2u);
  // The first item's submenu is the very object the menu bar reports as its application menu.
  EXPECT_EQ(menu->items[0]->submenu, desktop->menuBar().applicationMenu());
  auto edit = menu->items[1]->submenu;
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->title, "Edit");
  std::vector<std::pair<std::string, std::string>> commands;
  for (const auto& item : edit->items) commands.emplace_back(item->title, item->keyEquivalent);
  EXPECT_EQ(commands,
            (std::vector<std::pair<std::string, std::string>>{
                {"Undo", "z"}, {"Cut", "x"}, {"Copy", "c"}, {"Paste", "v"}, {"Select All", "a"}}));
  EXPECT_EQ(edit->items[4]->standardAction, StandardAction::selectAll);
  EXPECT_NE(platform.bar.current(), nullptr);  // the stored entry (none: the menu bar)

  // Window: the visible frame of the screen under the pointer, titled, hidden.
  EXPECT_EQ(window->spec.contentRect, kMainScreen.visibleFrame);
  EXPECT_EQ(window->spec.title, "Velmira");
  EXPECT_FALSE(window->visible);
  EXPECT_EQ(window->delegate, desktop.get());
  EXPECT_EQ(window->content, web);

  // Web view: scheme handler, message handler, bridge script, kept running when hidden.
  EXPECT_EQ(web->configuration.scheme, "velmira");
  ASSERT_NE(web->configuration.schemeHandler, nullptr);
  // The scheme handler accepts a GET of the start page.
  EXPECT_TRUE(web->configuration.schemeHandler->start({"velmira://desktop/index.html", "GET"}));
  EXPECT_EQ(web->configuration.messageHandlerName, "velmira");
  EXPECT_EQ(web->configuration.messageHandler, desktop.get());
  EXPECT_EQ(web->configuration.userScript, "/* bridge */");
  EXPECT_FALSE(web->configuration.throttleWhenHidden);
  EXPECT_EQ(web->delegate, desktop.get());

  // Both agents exist with their callbacks; neither connected.
  ASSERT_NE(controlAgent, nullptr);
  ASSERT_NE(antigravityAgent, nullptr);
  // Each callback counts as installed when its std::function converts to true.
  EXPECT_TRUE(controlAgent->execute && controlAgent->matchProject);
  EXPECT_TRUE(antigravityAgent->execute && antigravityAgent->workspaceProject &&
              antigravityAgent->hostLoadChanged);
  EXPECT_TRUE(controlAgent->connects.empty());

  // The start page with its time-out, the updater, the volume observers.
  ASSERT_EQ(web->loads.size(), 1u);
  EXPECT_EQ(web->loads[0].first, "velmira://desktop/index.html");
  EXPECT_EQ(web->loads[0].second, std::chrono::seconds(60));
  EXPECT_EQ(updates->starts, 1);
  EXPECT_TRUE(updates->changed && updates->canRestart);
  ASSERT_TRUE(platform.space.mounted && platform.space.unmounted);
  // No pointer timer runs right after launch.
  EXPECT_FALSE(desktop->pointerTimerRunning());
}

TEST_F(DesktopTest, WindowTakesTheScreenUnderThePointerElseTheMainScreen) {
  // A pointer at x 1500 lies on the right screen, whose visible frame the window takes.
  platform.screenList.pointer = {1500, 500};
  launch();
  EXPECT_EQ(window->spec.contentRect, kRightScreen.visibleFrame);

  // A second desktop with its own folder, bundle identifier and screens, so its lock does not
  // clash with the first.
  TempDir other;
  std::filesystem::create_directories(other / "tmp");
  FakePlatform between;
  between.info.resourcesPath = resources;
  between.info.bundleIdentifier = "app.velmira.other";
  between.screenList.list = {kMainScreen, kRightScreen};
  // The main screen is the right screen here, so a pointer on no screen falls back to it; that is
  // distinguishable from the first screen in the list.
  between.screenList.main = kRightScreen;
  between.screenList.pointer = {1500, 50};  // below the right screen, right of the main one
  DesktopParts parts;
  parts.files = std::make_unique<FakeFiles>();
  parts.skills = std::make_unique<FakeSkills>();
  parts.appUpdates = std::make_unique<FakeUpdates>();
  parts.projects = std::make_unique<FakeProjects>();
  parts.antigravityProjects = std::make_unique<FakeAntigravity>();
  parts.makeAI = [](const auto&) { return std::make_unique<FakeCompanion>(); };
  parts.makeAgent = [](const auto&, bool) { return std::make_unique<FakeAgent>(); };
  parts.temporaryFolder = [&] { return other / "tmp"; };
  // Built straight from its parts rather than through the fixture, then launched.
  Desktop second(between, queue, std::move(parts));
  second.applicationDidFinishLaunching();
  ASSERT_NE(between.window, nullptr);
  EXPECT_EQ(between.window->spec.contentRect, kRightScreen.visibleFrame);
}

// Another start of the application beside the test's instance, as another process would be: on
// a thread of its own with its own platform and queue (it waits for the instance's answer,
// which the test's queue gives meanwhile). Answers its terminations and failures.
std::pair<int, int> startAnother(ManualQueue& serving, const std::filesystem::path& folder) {
  // std::launch::async forces a real thread, so this start may block waiting for the first
  // instance's answer.
  auto other = std::async(std::launch::async, [folder] {
    ManualQueue queue;
    FakePlatform platform;
    DesktopParts parts;
    // Only the temporary folder is supplied, so both starts look for the lock in the same folder.
    parts.temporaryFolder = [folder] { return folder; };
    Desktop start(platform, queue, std::move(parts));
    start.applicationDidFinishLaunching();
    EXPECT_EQ(platform.window, nullptr);  // nothing of the launch ran
    return std::pair(platform.app.terminations, platform.app.failures);
  });
  // Serves the test's queue every millisecond until the other start returns, so the first instance
  // answers its reopen request meanwhile.
  while (other.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    serving.pollWatches();
  // The pair holds the other platform's terminations, then its failures.
  return other.get();
}

TEST_F(DesktopTest, SecondInstanceEndsOnceTheFirstShowedItsWorkspace) {
  launch();
  EXPECT_FALSE(window->visible);
  // One termination and no failure: the second start ended normally.
  EXPECT_EQ(startAnother(queue, dir / "tmp"), std::pair(1, 0));
  // It handed the first instance a reopen request, which showed the workspace there before
  // the second start ended.
  EXPECT_TRUE(desktop->workspaceRequested());
  EXPECT_TRUE(window->visible);
  // The reopen showed the window and sent the page the show-avatar event.
  EXPECT_EQ(web->evaluated.back(), "window.dispatchEvent(new Event('velmira-show-avatar'))");
  // The first instance still holds its lock: a third start ends alike.
  EXPECT_EQ(startAnother(queue, dir / "tmp"), std::pair(1, 0));
}

TEST_F(DesktopTest, LockFallsBackToTheFixedIdentifierAndRefusesALink) {
  // Without a bundle identifier the lock is named after kFallbackApplicationIdentifier.
  platform.info.bundleIdentifier.reset();
  // A symlink planted at the lock path, pointing at a path that does not exist.
  std::filesystem::create_symlink(
      dir / "elsewhere", dir / "tmp" / (std::string(kFallbackApplicationIdentifier) + ".lock"));
  ::testing::internal::CaptureStderr();
  desktop->applicationDidFinishLaunching();
  const std::string said = ::testing::internal::GetCapturedStderr();
  // A planted link is never followed, and the start fails saying why.
  EXPECT_EQ(platform.app.failures, 1);
  EXPECT_EQ(platform.app.terminations, 0);
  EXPECT_TRUE(said.starts_with(kNoSingleInstanceLock)) << said;
  // The failure is reported as a single line on standard error.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  // The link's target was never created, so nothing was opened through the link.
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));

  std::filesystem::remove(dir / "tmp" / (std::string(kFallbackApplicationIdentifier) + ".lock"));
  // With the link gone a fresh desktop takes the lock; the failure count stays at 1 and the lock
  // file now exists.
  auto again = makeDesktop();
  again->applicationDidFinishLaunching();
  EXPECT_EQ(platform.app.failures, 1);
  EXPECT_EQ(platform.app.terminations, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "tmp" /
                                      (std::string(kFallbackApplicationIdentifier) + ".lock")));
}

TEST_F(DesktopTest, NoPrivateTemporaryFolderOrABrokenBundleStopsTheLaunch) {
  {
    DesktopParts parts;
    // A temporary-folder callback that throws: its message follows kNoSingleInstanceLock on
    // standard error.
    parts.temporaryFolder = []() -> std::filesystem::path {
      throw std::runtime_error("no private folder");
    };
    Desktop noFolder(platform, queue, std::move(parts));
    ::testing::internal::CaptureStderr();
    noFolder.applicationDidFinishLaunching();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string(kNoSingleInstanceLock) + "no private folder\n");
    EXPECT_EQ(platform.app.failures, 1);
    EXPECT_EQ(platform.app.terminations, 0);
  }
  // Without the bridge script the launch fails before any window or menu is built.
  std::filesystem::remove(resources / "bridge.js");
  desktop->applicationDidFinishLaunching();
  EXPECT_EQ(platform.app.failures, 2);  // a broken installation ends with a failure status
  EXPECT_EQ(platform.window, nullptr);
  EXPECT_EQ(platform.app.mainMenu, nullptr);

  // No Web folder: no start page to serve, which fails the launch alike.
  writeFile(resources / "bridge.js", "/* bridge */");
  std::filesystem::rename(resources / "Web", dir / "Web");
  desktop.reset();
  auto noWeb = makeDesktop();
  noWeb->applicationDidFinishLaunching();
  EXPECT_EQ(platform.app.failures, 3);
  EXPECT_EQ(platform.window, nullptr);
  noWeb.reset();
  // The Web folder is moved back so the last case fails on the web view alone.
  std::filesystem::rename(dir / "Web", resources / "Web");

  // A platform that cannot make the web view (the Linux port's missing extension) fails alike.
  platform.brokenWebView = true;
  auto noWebView = makeDesktop();
  noWebView->applicationDidFinishLaunching();
  EXPECT_EQ(platform.app.failures, 4);
  // No web view is kept after that failure.
  EXPECT_EQ(noWebView->web(), nullptr);
}

// A FIFO would hold a reader that waited for a writer, and the launch with it.
TEST_F(DesktopTest, ABridgeScriptThatIsNoRegularFileStopsTheLaunch) {
  std::filesystem::remove(resources / "bridge.js");
  // The pipe has no writer, so the launch can only return and fail if it checks the file type
  // before reading.
  ASSERT_EQ(::mkfifo((resources / "bridge.js").c_str(), 0600), 0);
  desktop->applicationDidFinishLaunching();
  EXPECT_EQ(platform.app.failures, 1);
  EXPECT_EQ(platform.window, nullptr);
}

TEST_F(DesktopTest, PageEventsFromTheCallbacks) {
  launch();
  platform.space.mounted();
  platform.space.unmounted();
  updates->changed();
  antigravityAgent->hostLoadChanged(true);
  antigravityAgent->hostLoadChanged(false);
  // Mount, unmount and update dispatch DOM events; each host load change calls the page's
  // hostLoaded with its flag.
  EXPECT_EQ(web->evaluated,
            (std::vector<std::string>{"window.dispatchEvent(new Event('velmira-volume-mounted'))",
                                      "window.dispatchEvent(new Event('velmira-volume-unmounted'))",
                                      "window.dispatchEvent(new Event('velmira-app-update'))",
                                      "window.Tavik?.antigravity?.hostLoaded(true)",
                                      "window.Tavik?.antigravity?.hostLoaded(false)"}));
  // While quitting, volume events send nothing to the page.
  quitting() = true;
  platform.space.mounted();
  platform.space.unmounted();
  EXPECT_EQ(web->evaluated.size(), 5u);
  quitting() = false;

  EXPECT_EQ(controlAgent->matchProject("p1", std::nullopt), "host-p1");
  antigravityWork->activeFolders["/work/a"] = "host-7";
  // Workspace lookups read antigravityWork's folder map; an unknown folder answers nullopt.
  EXPECT_EQ(antigravityAgent->workspaceProject("/work/a"), "host-7");
  EXPECT_EQ(antigravityAgent->workspaceProject("/work/b"), std::nullopt);

  // Callbacks hold the desktop weakly.
  auto match = controlAgent->matchProject;
  auto changed = updates->changed;
  auto mounted = platform.space.mounted;
  desktop.reset();
  // With the desktop gone the lookup answers nullopt and the event callbacks do nothing.
  EXPECT_EQ(match("p1", std::nullopt), std::nullopt);
  changed();
  mounted();
}

// ---- Agent tool calls ----

class ToolCallTest : public DesktopTest {
 protected:
  void SetUp() override { launch(); }

  // Starts the tool call as a task and returns its outcome, which fills in once the page or a held
  // fake answers.
  std::shared_ptr<testing::TaskOutcome<json>> run(AgentEndpoint::Execute& execute,
                                                  json args = {{"q", 1}}) {
    return testing::startTask(execute("tavik_locate", std::move(args), "conn", "bind"));
  }
};

TEST_F(ToolCallTest, ControlCallNeedsASignedInCompanionAndCountsWhileInThePage) {
  auto outcome = run(controlAgent->execute);
  // The control call first asks the companion for its status.
  EXPECT_EQ(companion->calls.at(0), (std::pair<std::string, json>{"status", json::object()}));
  ASSERT_EQ(web->pending.size(), 1u);
  EXPECT_EQ(web->pending[0].body, std::string(PageScript::kControlAgentExecute));
  EXPECT_EQ(web->pending[0].arguments, json({{"name", "tavik_locate"},
                                             {"args", {{"q", 1}}},
                                             {"connection", "conn"},
                                             {"binding", "bind"}}));
  // While the page works, the call counts as active and blocks stopping native work for an update.
  EXPECT_EQ(desktop->activeAgentCalls(), 1);
  EXPECT_FALSE(desktop->updateCanStopNativeWork());
  web->answer(json{{"ok", true}});
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->value, json({{"ok", true}}));
  EXPECT_EQ(desktop->activeAgentCalls(), 0);
}

TEST_F(ToolCallTest, RefusalsNeverReachThePageAndTheCountAlwaysReturns) {
  companion->status = {{"authenticated", false}};
  auto signedOut = run(controlAgent->execute);
  ASSERT_TRUE(signedOut->done);
  EXPECT_EQ(signedOut->error, DesktopError(ErrorName::NotAllowedError));
  // The string "true" is not the boolean true, so it is refused too.
  companion->status = {{"authenticated", "true"}};
  EXPECT_EQ(run(controlAgent->execute)->error, DesktopError(ErrorName::NotAllowedError));
  companion->status = {{"authenticated", true}};

  // A failing status call passes its own error through.
  companion->failure = DesktopError(ErrorName::TimeoutError, "late");
  EXPECT_EQ(run(controlAgent->execute)->error, DesktopError(ErrorName::TimeoutError, "late"));
  companion->failure.reset();

  // While quitting, both agents refuse without reaching the page.
  quitting() = true;
  EXPECT_EQ(run(controlAgent->execute)->error, DesktopError(ErrorName::NotAllowedError));
  EXPECT_EQ(run(antigravityAgent->execute)->error, DesktopError(ErrorName::NotAllowedError));
  quitting() = false;
  EXPECT_TRUE(web->pending.empty());
  EXPECT_EQ(desktop->activeAgentCalls(), 0);

  // A page answer that is not an object, and a page script that throws.
  auto number = run(controlAgent->execute);
  web->answer(json(5));
  // A page answer that is not an object fails with a default DesktopError.
  EXPECT_EQ(number->error, DesktopError());
  auto thrown = run(antigravityAgent->execute);
  EXPECT_EQ(web->pending.back().body, std::string(PageScript::kAntigravityExecute));
  EXPECT_EQ(desktop->activeAgentCalls(), 1);
  web->answer(std::nullopt);
  // A script failure arrives as a foreign error, and the count still returns to zero.
  EXPECT_TRUE(thrown->foreign);
  EXPECT_EQ(desktop->activeAgentCalls(), 0);
  EXPECT_EQ(companion->calls.size(), 4u);  // the Antigravity agent asks no status
}

TEST_F(ToolCallTest, QuitDuringTheStatusCallKeepsTheCallOutOfThePage) {
  companion->held.hold = true;
  auto outcome = run(controlAgent->execute);
  quitting() = true;
  // The status answer is released after the quit flag is set, so the call never reaches the page.
  companion->held.release(0, {{"authenticated", true}});
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->error, DesktopError(ErrorName::NotAllowedError));
  EXPECT_TRUE(web->pending.empty());
  EXPECT_EQ(desktop->activeAgentCalls(), 0);

  // A quit that begins while the page works: the answer is refused, the count still returns.
  quitting() = false;
  companion->held.hold = false;
  auto inPage = run(controlAgent->execute);
  quitting() = true;
  // The page answers after the quit began, and that answer is refused.
  web->answer(json{{"ok", true}});
  EXPECT_EQ(inPage->error, DesktopError(ErrorName::NotAllowedError));
  EXPECT_EQ(desktop->activeAgentCalls(), 0);
  quitting() = false;
}

// ---- Restart check ----

TEST_F(ToolCallTest, RestartCheckAsksNativeWorkTheCompanionAndThePage) {
  // Runs the restart check as a task and records true only when it finished with the value true;
  // an exception counts as false.
  auto check = [&] {
    auto answer = std::make_shared<std::optional<bool>>();
    spawn<bool>(updates->canRestart(), [answer](std::variant<std::exception_ptr, bool> r) {
      *answer = r.index() == 1 && std::get<1>(r);
    });
    return answer;
  };
  auto allowed = check();
  ASSERT_EQ(web->pending.size(), 1u);
  EXPECT_EQ(web->pending[0].body,
            "return await window.Tavik?.canRestartForAppUpdate?.() ?? false;");
  web->answer(json(true));
  EXPECT_EQ(*allowed, true);

  // Only the boolean true allows a restart: false, a string, a number and null all refuse.
  for (json pageAnswer : {json(false), json("true"), json(1), json()}) {
    auto refused = check();
    web->answer(pageAnswer);
    EXPECT_EQ(*refused, false) << pageAnswer;
  }
  auto scriptFailed = check();
  web->answer(std::nullopt);
  EXPECT_EQ(*scriptFailed, false);

  // Native work that started while the page answered.
  auto late = check();
  files->openWrites = true;
  web->answer(json(true));
  // Native work is checked again after the page answers, so writes opened meanwhile refuse the
  // restart.
  EXPECT_EQ(*late, false);
  files->openWrites = false;

  // A running companion refuses at once, without asking the page.
  companion->running = true;
  EXPECT_EQ(*check(), false);
  companion->running = false;

  // Each of these states makes the native-work check refuse, and the restart check then refuses
  // without a page call. Every state is reset after its case.
  const std::function<void()> busy[] = {
      [&] { files->openWrites = true; },
      [&] { skills->downloading = true; },
      [&] { window->sheet = true; },
      [&] { DesktopTestAccess::uploadPanelOpen(*desktop) = true; },
      [&] { DesktopTestAccess::activeAgentCalls(*desktop) = 1; },
      [&] { quitting() = true; }};
  for (const auto& makeBusy : busy) {
    makeBusy();
    EXPECT_FALSE(desktop->updateCanStopNativeWork());
    EXPECT_EQ(*check(), false);
    files->openWrites = skills->downloading = window->sheet = false;
    DesktopTestAccess::uploadPanelOpen(*desktop) = false;
    DesktopTestAccess::activeAgentCalls(*desktop) = 0;
    quitting() = false;
  }
  EXPECT_TRUE(web->pending.empty());  // the page was never asked while busy
}

}  // namespace
}  // namespace velmira::testing

/*
 * Tests the quit handshake and the navigation policy on a launched Desktop fixture whose fake web
 * view keeps page calls pending until a test answers them. Each quit test starts a termination,
 * answers the page's shutdown call through web->answer, and then checks three things: the
 * platform's terminate replies, the alerts shown, and which services were stopped. An answer of
 * std::nullopt stands for a page call that failed. Some tests drain the queue with runUntilIdle
 * before checking.
 */
#include <gtest/gtest.h>

#include "app/page_scripts.h"
#include "testing/app/desktop_fixture.h"

namespace velmira::testing {
namespace {

using nlohmann::json;

class QuitTest : public DesktopTest {
 protected:
  void SetUp() override { launch(); }
  // Starts a quit and answers the page's shutdown call with `answer`.
  void quitWith(std::optional<json> answer) {
    // Every quit must be deferred and must send exactly one shutdown call, with quitting true and
    // discardUnsaved false.
    ASSERT_EQ(desktop->applicationShouldTerminate(), TerminateReply::later);
    ASSERT_EQ(web->pending.size(), 1u);
    EXPECT_EQ(web->pending[0].body, std::string(PageScript::kInstructionsShutdown));
    EXPECT_EQ(web->pending[0].arguments, json({{"quitting", true}, {"discardUnsaved", false}}));
    web->answer(std::move(answer));
  }
};

TEST_F(QuitTest, BeforeTheWebViewExistsTerminatesAtOnce) {
  // The fixture's desktop was launched in SetUp, but this one from makeDesktop has no web view, so
  // there is no page to ask and the answer is now.
  auto early = makeDesktop();
  EXPECT_EQ(early->applicationShouldTerminate(), TerminateReply::now);
}

TEST_F(QuitTest, WithdrawnInstructionsLetTheApplicationTerminate) {
  desktop->showWorkspace();
  ASSERT_TRUE(desktop->pointerTimerRunning());
  // An empty object has neither confirmDiscard nor ok, so withdrawInstructions returns true and
  // the quit completes with one true reply.
  quitWith(json::object());  // no Boolean "ok": counts as withdrawn
  EXPECT_TRUE(desktop->quitting());
  EXPECT_EQ(controlAgent->stops, 1);
  EXPECT_EQ(antigravityAgent->stops, 1);
  EXPECT_EQ(antigravityWork->suspends, 1);
  EXPECT_EQ(skills->cancels, 1);
  EXPECT_EQ(projects->stops, 1);
  EXPECT_FALSE(platform.bar.current()->enabled);
  EXPECT_EQ(files->aborts, 1);
  EXPECT_EQ(companion->stops, 1);
  EXPECT_FALSE(desktop->pointerTimerRunning());
  EXPECT_EQ(platform.app.terminateReplies, std::vector<bool>{true});
  // A second request while quitting is answered later and changes nothing.
  EXPECT_EQ(desktop->applicationShouldTerminate(), TerminateReply::later);
  // The stop count staying at 1 shows that the second request skipped the shutdown steps.
  EXPECT_EQ(controlAgent->stops, 1);
}

TEST_F(QuitTest, AWebProcessThatDiesDuringTheQuitLetsItFinish) {
  // Ctrl+C in a terminal ends WebKit's helpers too: the page call then fails.
  ASSERT_EQ(desktop->applicationShouldTerminate(), TerminateReply::later);
  // The crash comes while quitting_ is set, so contentLostDuringQuit_ is marked. The failed answer
  // then counts as withdrawn, which means no alert and a true reply, and quitting_ blocks the
  // crash handler's reload.
  desktop->webContentProcessTerminated();
  ASSERT_EQ(web->pending.size(), 1u);
  web->answer(std::nullopt);
  queue.runUntilIdle();
  EXPECT_TRUE(platform.alertList.shown.empty());
  EXPECT_EQ(platform.app.terminateReplies, std::vector<bool>{true});
  EXPECT_EQ(web->loads.size(), 1u);  // no reload during the quit
}

TEST_F(QuitTest, AFailedPageCallWithTheWebProcessAliveStillCancels) {
  ASSERT_EQ(desktop->applicationShouldTerminate(), TerminateReply::later);
  web->answer(std::nullopt);
  queue.runUntilIdle();
  // Without a crash, the failed call cancels the quit with a false reply and the error is shown.
  EXPECT_EQ(platform.app.terminateReplies, std::vector<bool>{false});
  ASSERT_EQ(platform.alertList.shown.size(), 1u);
  platform.alertList.choose(0);
  // A later crash outside a quit does not carry over to the next quit.
  desktop->webContentProcessTerminated();
  queue.runUntilIdle();
  ASSERT_EQ(desktop->applicationShouldTerminate(), TerminateReply::later);
  web->answer(std::nullopt);
  queue.runUntilIdle();
  // The crash came with quitting_ false, so contentLostDuringQuit_ stayed unset and the second
  // failed call cancels the second quit too.
  EXPECT_EQ(platform.app.terminateReplies, (std::vector<bool>{false, false}));
  platform.alertList.choose(0);
}

TEST_F(QuitTest, UnsavedChangesAskTheUserWithTheFallbackTexts) {
  // The answer carries no title, message or button texts, so the alert uses the fallback constants
  // and is shown as a modal after activation.
  quitWith(json{{"confirmDiscard", true}});
  ASSERT_EQ(platform.alertList.shown.size(), 1u);
  const auto& alert = platform.alertList.shown[0];
  EXPECT_FALSE(alert.sheet);
  EXPECT_EQ(alert.alert.messageText, "Unsaved changes");
  EXPECT_EQ(alert.alert.informativeText, "The library is unavailable. Quit without saving?");
  EXPECT_EQ(alert.alert.buttons, (std::vector<std::string>{"Cancel", "Quit without saving"}));
  EXPECT_GE(platform.app.activations, 1);
  // Index 1 is the confirm button, which sends a second shutdown call with discardUnsaved true.
  platform.alertList.choose(1);
  ASSERT_EQ(web->pending.size(), 1u);
  EXPECT_EQ(web->pending[0].arguments, json({{"quitting", true}, {"discardUnsaved", true}}));
  web->answer(json{{"ok", true}, {"confirmDiscard", true}});  // asked again: no second alert
  EXPECT_TRUE(platform.alertList.shown.empty());
  EXPECT_EQ(platform.app.terminateReplies, std::vector<bool>{true});
}

TEST_F(QuitTest, CancelledQuitResumesThePageAndKeepsNativeWorkStopped) {
  // The value of "confirm" is the number 3, not a string, so textOr falls back to the default
  // confirm text, while "title" and "cancel" override theirs.
  quitWith(json{{"confirmDiscard", true}, {"title", "T"}, {"cancel", "Keep"}, {"confirm", 3}});
  EXPECT_EQ(platform.alertList.shown[0].alert.messageText, "T");
  EXPECT_EQ(platform.alertList.shown[0].alert.buttons,
            (std::vector<std::string>{"Keep", "Quit without saving"}));
  platform.alertList.choose(-1);  // closed without choosing
  EXPECT_FALSE(desktop->quitting());
  EXPECT_EQ(platform.app.terminateReplies, std::vector<bool>{false});
  EXPECT_TRUE(platform.bar.current()->enabled);
  EXPECT_EQ(updates->quitCancels, 1);
  EXPECT_TRUE(window->visible);
  EXPECT_EQ(web->evaluated.back(), std::string(PageScript::kResumeAfterCancelledQuit));
  // Aborting writes and stopping the companion happen only after a withdrawal, so a cancelled quit
  // leaves them untouched, while the control agent stopped at the start stays stopped.
  EXPECT_EQ(files->aborts, 0);
  EXPECT_EQ(companion->stops, 0);
  EXPECT_EQ(controlAgent->stops, 1);  // stays stopped
}

TEST_F(QuitTest, PageFailureCancelsTheQuitAndShowsTheErrorAsASheet) {
  struct Case {
    std::optional<json> answer;
    std::string text;
  };
  // A missing message gives the generic text, and an empty message is shown as it is. A nullopt
  // answer reaches quitTask's catch-all handler.
  const Case cases[] = {
      {json{{"ok", false}}, "AGENTS.md cleanup did not finish."},
      {json{{"ok", false}, {"message", ""}}, ""},
      {json{{"ok", false}, {"message", "Library offline"}}, "Library offline"},
      {std::nullopt, "AGENTS.md cleanup did not finish."},  // the script call itself failed
  };
  for (const auto& c : cases) {
    // Replies are cleared each round so that every case expects exactly one false, and choosing 0
    // dismisses the sheet before the next quit.
    platform.app.terminateReplies.clear();
    quitWith(c.answer);
    EXPECT_FALSE(desktop->quitting());
    EXPECT_EQ(platform.app.terminateReplies, std::vector<bool>{false});
    ASSERT_EQ(platform.alertList.shown.size(), 1u);
    EXPECT_TRUE(platform.alertList.shown[0].sheet);
    EXPECT_EQ(platform.alertList.shown[0].alert.messageText, c.text);
    platform.alertList.choose(0);
  }
}

TEST_F(QuitTest, CrashRecoveryStopsEverythingAndReloadsUnlessQuitting) {
  // Sets one hit region and a hold through the bridge so the crash handler has state to clear.
  value("hit-regions", json::array({json::array({json::array({0, 0, 5, 5})})}));
  value("pointer-held", json::array({true}));
  desktop->webContentProcessTerminated();
  EXPECT_EQ(skills->cancels, 1);
  EXPECT_EQ(antigravityAgent->disconnects, 1);
  EXPECT_EQ(antigravityWork->suspends, 1);
  EXPECT_EQ(controlAgent->disconnects, 1);
  EXPECT_EQ(projects->stops, 1);
  // The instruction generation moving to 1 is how the test sees revokeInstructionMatches.
  EXPECT_EQ(desktop->instructionGeneration(), 1);
  EXPECT_EQ(files->aborts, 1);
  EXPECT_EQ(files->historyClears, 1);
  EXPECT_TRUE(desktop->regions().empty());
  EXPECT_FALSE(desktop->pointerHeld());
  EXPECT_EQ(companion->stops, 1);
  // The first load came from the launch; the crash adds a reload of the entry page with a
  // 60-second start timeout.
  ASSERT_EQ(web->loads.size(), 2u);
  EXPECT_EQ(web->loads[1].first, "velmira://desktop/index.html");
  EXPECT_EQ(web->loads[1].second, std::chrono::seconds(60));

  // With quitting_ set, the crash still stops the companion but skips the reload, so the load
  // count stays at 2.
  quitting() = true;
  desktop->webContentProcessTerminated();
  EXPECT_EQ(companion->stops, 2);
  EXPECT_EQ(web->loads.size(), 2u);
  quitting() = false;
}

TEST_F(QuitTest, NavigationStaysOnTheStartPage) {
  const std::string entry = "velmira://desktop/index.html";
  NavigationAction main{.url = entry, .targetFrameExists = true, .targetIsMainFrame = true};
  EXPECT_EQ(desktop->decidePolicy(main), NavigationPolicy::allow);
  main.url = "velmira://desktop/other.html";
  // Main-frame navigation is allowed only to the exact entry URL.
  EXPECT_EQ(desktop->decidePolicy(main), NavigationPolicy::cancel);

  NavigationAction blobFrame{.url = "blob:velmira://desktop/1", .targetFrameExists = true};
  // targetIsMainFrame keeps its default of false here, so this is a blob URL in a subframe, which
  // is allowed.
  EXPECT_EQ(desktop->decidePolicy(blobFrame), NavigationPolicy::allow);
  NavigationAction download{.url = "blob:velmira://desktop/2",
                            .shouldDownload = true,
                            .sourceIsMainFrame = true,
                            .sourceFrameURL = entry};
  EXPECT_EQ(desktop->decidePolicy(download), NavigationPolicy::download);
  download.sourceFrameURL = "velmira://desktop/x";
  // A download whose source frame shows another URL falls through to cancel.
  EXPECT_EQ(desktop->decidePolicy(download), NavigationPolicy::cancel);

  for (const char* link :
       {"https://github.com/velmira", "https://x.com/velmira", "https://github.com:8080/a",
        "http://github.com/a", "https://u:p@github.com/a", "https://example.com/"}) {
    // Each of these activations is cancelled. Only the first two pass approved against kLinkHosts
    // and reach openURL; a port, plain http, user info or another host is refused.
    desktop->decidePolicy({.url = link,
                           .type = NavigationType::linkActivated,
                           .targetFrameExists = true,
                           .targetIsMainFrame = true});
  }
  EXPECT_EQ(platform.space.openedURLs,
            (std::vector<std::string>{"https://github.com/velmira", "https://x.com/velmira"}));
  // This navigation is not a link activation, so nothing opens. newWindowRequested applies the
  // same host check, so only the first of the two requests opens, giving three URLs in all.
  desktop->decidePolicy({.url = "https://github.com/other", .type = NavigationType::other});
  desktop->newWindowRequested("https://github.com/new");
  desktop->newWindowRequested("https://evil.example/new");
  EXPECT_EQ(platform.space.openedURLs.back(), "https://github.com/new");
  EXPECT_EQ(platform.space.openedURLs.size(), 3u);
}

}  // namespace
}  // namespace velmira::testing

#include <gtest/gtest.h>

#include "app/page_scripts.h"
#include "testing/app/desktop_fixture.h"

namespace velmira::testing {
namespace {

using nlohmann::json;

const std::string kShowAvatar = "window.dispatchEvent(new Event('velmira-show-avatar'))";

class WorkspaceTest : public DesktopTest {
 protected:
  void SetUp() override { launch(); }
  // Shows the workspace the way the status item does, page event included.
  void show() {
    desktop->showWorkspace();
    ASSERT_TRUE(window->visible);
  }
  // Puts the pointer at a page point (y down from the window's top-left corner).
  void pointAt(double x, double y) { window->pointer = {x, window->frame().height - y}; }
};

TEST_F(WorkspaceTest, ShowWaitsForThePageEventAndStartsThePointerTimer) {
  web->completeEvaluations = false;
  desktop->showWorkspace();
  EXPECT_TRUE(desktop->workspaceRequested());
  EXPECT_FALSE(window->visible);  // the page draws its avatar first
  EXPECT_EQ(web->evaluated.back(), kShowAvatar);
  web->finishEvaluations();
  EXPECT_TRUE(window->visible);
  EXPECT_EQ(platform.app.activations, 1);
  EXPECT_TRUE(desktop->pointerTimerRunning());

  // A hide before the page answered wins.
  desktop->hideWorkspace();
  desktop->showWorkspace();
  desktop->hideWorkspace();
  web->finishEvaluations();
  EXPECT_FALSE(window->visible);
  EXPECT_FALSE(desktop->pointerTimerRunning());
  EXPECT_EQ(queue.pendingTimers(), 0u);

  // A quit that began meanwhile, too.
  desktop->showWorkspace();
  quitting() = true;
  web->finishEvaluations();
  EXPECT_FALSE(window->visible);
  quitting() = false;
}

TEST_F(WorkspaceTest, HideOrdersOutHidesTheAppAndStopsTheTimer) {
  show();
  platform.app.active = true;
  desktop->hideWorkspace();
  EXPECT_FALSE(window->visible);
  EXPECT_FALSE(desktop->workspaceRequested());
  EXPECT_EQ(platform.app.hides, 1);
  EXPECT_FALSE(desktop->pointerTimerRunning());
  EXPECT_EQ(web->evaluated.back(), kShowAvatar);

  // Presenting unhides a hidden application.
  platform.app.hidden = true;
  desktop->presentWorkspace();
  EXPECT_EQ(platform.app.unhides, 1);
  EXPECT_TRUE(window->visible);
  // While quitting, show and hide do nothing.
  quitting() = true;
  desktop->hideWorkspace();
  EXPECT_TRUE(window->visible);
  quitting() = false;
}

TEST_F(WorkspaceTest, DelegateCallbacksShowOrHide) {
  EXPECT_FALSE(desktop->applicationShouldHandleReopen());
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(desktop->windowShouldClose());
  EXPECT_FALSE(window->visible);
  desktop->presentWorkspace();
  platform.app.hidden = true;
  desktop->applicationDidHide();
  EXPECT_FALSE(desktop->workspaceRequested());

  // The status item toggles through the menu bar's callbacks.
  platform.app.hidden = false;
  platform.bar.current()->action({});
  EXPECT_TRUE(window->visible);
  platform.bar.current()->action({});
  EXPECT_FALSE(window->visible);

  // The Dock menu exists only for the Dock entry and not while quitting.
  EXPECT_EQ(desktop->applicationDockMenu(), nullptr);
  EXPECT_EQ(value("workspace-entry", json::array({"dock"})), "dock");
  ASSERT_NE(desktop->applicationDockMenu(), nullptr);
  quitting() = true;
  EXPECT_EQ(desktop->applicationDockMenu(), nullptr);
  quitting() = false;
}

TEST_F(WorkspaceTest, PassThroughFollowsRegionsHoldDragAndSheets) {
  show();
  EXPECT_FALSE(window->ignoresMouse);  // no regions: every click lands on the page
  EXPECT_EQ(value("hit-regions", json::array({json::array({json::array({10, 20, 100, 50})})})),
            nullptr);
  pointAt(50, 40);
  queue.advance(kPointerInterval);
  EXPECT_FALSE(window->ignoresMouse);
  pointAt(50, 80);  // below the region in page coordinates
  queue.advance(kPointerInterval);
  EXPECT_TRUE(window->ignoresMouse);
  // The window also gets the regions themselves, to shape its input by them.
  EXPECT_EQ(window->pageRegions, (std::vector<Rect>{{10, 20, 100, 50}}));
  EXPECT_FALSE(window->takesAllClicks);

  value("pointer-held", json::array({true}));
  EXPECT_FALSE(window->ignoresMouse);
  EXPECT_TRUE(window->takesAllClicks);
  value("pointer-held", json::array({"true"}));  // not a Boolean: false
  EXPECT_FALSE(desktop->pointerHeld());
  EXPECT_TRUE(window->ignoresMouse);

  window->sheet = true;
  queue.advance(kPointerInterval);
  EXPECT_FALSE(window->ignoresMouse);
  window->sheet = false;
  value("avatar-drag", json::array({"start", 10, 10, 48, 5, 5}));
  EXPECT_FALSE(window->ignoresMouse);
  EXPECT_TRUE(window->takesAllClicks);
  value("avatar-drag", json::array({"end"}));
  EXPECT_TRUE(window->ignoresMouse);
  EXPECT_FALSE(window->takesAllClicks);

  // The timer ticks only while shown: a hidden window is left alone.
  desktop->hideWorkspace();
  const int changes = window->mouseChanges;
  queue.advance(std::chrono::seconds(1));
  EXPECT_EQ(window->mouseChanges, changes);
  // ...but for its regions, which must be in place when it maps again.
  value("hit-regions", json::array({json::array({json::array({1, 2, 3, 4})})}));
  EXPECT_EQ(window->pageRegions, (std::vector<Rect>{{1, 2, 3, 4}}));
  EXPECT_EQ(window->mouseChanges, changes);
}

// A window whose bounds and input shape follow the regions is told every change at once and
// never asked for the pointer: nothing watches it while the workspace is shown.
TEST_F(WorkspaceTest, AWindowThatAppliesTheRegionsIsNotPolled) {
  window->appliesRegions = true;
  show();
  EXPECT_FALSE(desktop->pointerTimerRunning());
  EXPECT_EQ(queue.pendingTimers(), 0u);
  value("hit-regions", json::array({json::array({json::array({10, 20, 100, 50})})}));
  EXPECT_FALSE(window->takesAllClicks);
  // Each input of the rule reaches the window when it changes, with no tick to wait for.
  value("avatar-drag", json::array({"start", 10, 10, 48, 5, 5}));
  EXPECT_TRUE(window->takesAllClicks);
  value("avatar-drag", json::array({"end"}));
  EXPECT_FALSE(window->takesAllClicks);
  value("pointer-held", json::array({true}));
  EXPECT_TRUE(window->takesAllClicks);
  value("pointer-held", json::array({false}));
  desktop->webContentProcessTerminated();
  EXPECT_TRUE(window->pageRegions.empty());
  EXPECT_TRUE(window->takesAllClicks);
  queue.advance(std::chrono::seconds(1));
  EXPECT_EQ(window->pointerReads, 0);
  EXPECT_EQ(window->mouseChanges, 0);
}

TEST_F(WorkspaceTest, HitRegionListsAreCheckedAsAWhole) {
  auto regions = [](std::initializer_list<json> entries) { return json::array({json(entries)}); };
  value("hit-regions", regions({json::array({0, 0, 10, 10}), json::array({5, 5, 1, 1})}));
  ASSERT_EQ(desktop->regions().size(), 2u);

  json many = json::array();
  for (int i = 0; i < 41; ++i) many.push_back(json::array({0, 0, 1, 1}));
  for (const json& ignored :
       {json::array({many}), json::array({json::array({json::array({0, 0, "1", 1})})}),
        json::array({json::array({5})}), json::array({json::object()}), json::array()}) {
    EXPECT_EQ(call("hit-regions", ignored), json({{"value", nullptr}}));
    EXPECT_EQ(desktop->regions().size(), 2u) << ignored.dump().substr(0, 40);
  }
  // Entries of another length are skipped; the others apply.
  value("hit-regions",
        regions({json::array({0, 0, 10}), json::array({1, 2, 3, 4}), json::array()}));
  ASSERT_EQ(desktop->regions().size(), 1u);
  EXPECT_EQ(desktop->regions()[0], (Rect{1, 2, 3, 4}));
  value("hit-regions", regions({}));
  EXPECT_TRUE(desktop->regions().empty());
}

TEST_F(WorkspaceTest, AvatarDragMovesTheWindowAndReportsTheInset) {
  show();
  window->currentFrame = kMainScreen.visibleFrame;  // (0, 0, 1440, 875)
  for (const json& ignored :
       {json::array({"start", 10, 12, 48, 5, 5}),  // inset > margin
        json::array({"start", 0, 0, 48, 5, 5}), json::array({"start", 10, 5, 0, 5, 5}),
        json::array({"start", 10, 5, 48, 5}), json::array({"start", 10, 5, 48, 5, "5"}),
        json::array({"move", 3, 4}), json::array({"fling"}), json::array({1})}) {
    EXPECT_EQ(call("avatar-drag", ignored), json({{"value", nullptr}})) << ignored;
    EXPECT_FALSE(desktop->drag()) << ignored;
  }
  EXPECT_EQ(window->frameChanges, 0);

  value("avatar-drag", json::array({"start", 10, 10, 48, 30, 30}));
  ASSERT_TRUE(desktop->drag());
  EXPECT_EQ(desktop->drag()->pointerStart, (Point{30, 845}));
  EXPECT_EQ(desktop->drag()->avatarTop, 865);
  const auto before = web->evaluated.size();
  value("avatar-drag", json::array({"move", 100, 200}));
  EXPECT_EQ(window->currentFrame, (Rect{100, -200, 1440, 875}));
  EXPECT_EQ(web->evaluated.size(), before);  // same inset: no event

  value("avatar-drag", json::array({"move", 0, -5}));  // into the top band
  EXPECT_EQ(web->evaluated.back(),
            "window.dispatchEvent(new CustomEvent('velmira-workspace-top-inset',{detail:5.0}))");
  EXPECT_EQ(desktop->drag()->currentInset, 5);
  value("avatar-drag", json::array({"move", 0, -7.5}));
  EXPECT_EQ(web->evaluated.back(),
            "window.dispatchEvent(new CustomEvent('velmira-workspace-top-inset',{detail:2.5}))");

  // Onto the screen to the right: its visible frame and size.
  value("avatar-drag", json::array({"move", 1500, 0}));
  EXPECT_EQ(window->currentFrame.width, kRightScreen.visibleFrame.width);
  EXPECT_EQ(window->currentFrame.height, kRightScreen.visibleFrame.height);

  // Nowhere on a screen and no screen of the window: ignored.
  window->onScreen.reset();
  const auto frame = window->currentFrame;
  value("avatar-drag", json::array({"move", -9000, 0}));
  EXPECT_EQ(window->currentFrame, frame);

  // Losing key ends the drag and the hold.
  desktop->windowDidResignKey();
  EXPECT_FALSE(desktop->drag());
}

TEST_F(WorkspaceTest, FitSurfacesPullsASurfaceBackOnScreen) {
  window->currentFrame = {300, -400, 1440, 875};  // moved right and down by a drag
  value("fit-surfaces", json::array({400, 600}));
  // x = min(1440 − 400, 300) = 300; y = max(−400, 0 + 600 − 875) = −275.
  EXPECT_EQ(window->currentFrame, (Rect{300, -275, 1440, 875}));
  window->currentFrame = {1200, 0, 1440, 875};
  value("fit-surfaces", json::array({400, 600}));
  EXPECT_EQ(window->currentFrame, (Rect{1040, 0, 1440, 875}));

  const int changes = window->frameChanges;
  for (const json& ignored : {json::array({0, 600}), json::array({400}), json::array({400, 600, 1}),
                              json::array({5000, 10}), json::array({"400", 600})}) {
    value("fit-surfaces", ignored);
  }
  value("avatar-drag", json::array({"start", 10, 10, 48, 30, 30}));
  value("fit-surfaces", json::array({400, 600}));
  EXPECT_EQ(window->frameChanges, changes);
}

TEST_F(WorkspaceTest, WorkspaceEntrySwitchesAndRefusesDuringAQuitOrWhenRefused) {
  EXPECT_EQ(value("workspace-entry"), "menuBar");
  const int requests = platform.app.policyRequests;
  EXPECT_EQ(value("workspace-entry", json::array({"menuBar"})), "menuBar");
  EXPECT_EQ(platform.app.policyRequests, requests);  // already in force: nothing asked

  show();
  const int fronts = window->fronts;
  EXPECT_EQ(value("workspace-entry", json::array({"dock"})), "dock");
  EXPECT_EQ(platform.app.policy, ActivationPolicy::regular);
  EXPECT_GT(window->fronts, fronts);  // presented again after the policy change

  quitting() = true;
  EXPECT_EQ(post("workspace-entry", json::array({"menuBar"}))->error, "Closing.");
  EXPECT_EQ(performNow("workspace-entry", json::array({"menuBar"})),
            errorRecord("InvalidStateError"));
  EXPECT_EQ(performNow("workspace-entry", json::array({"dock"})), json({{"value", "dock"}}));
  quitting() = false;
  platform.app.allowPolicyChange = false;
  EXPECT_EQ(call("workspace-entry", json::array({"menuBar"})), errorRecord("InvalidStateError"));
  EXPECT_EQ(value("workspace-entry"), "dock");
}

TEST_F(WorkspaceTest, LanguageChangesTheMenuTitles) {
  value("workspace-language", json::array({"en"}));
  EXPECT_EQ(desktop->menuBar().applicationMenu()->items[0]->title, "Hide Velmira");
  value("workspace-language", json::array({7}));
  value("workspace-language", json::array());
  EXPECT_EQ(desktop->menuBar().applicationMenu()->items[0]->title, "Hide Velmira");
}

TEST_F(WorkspaceTest, HashingThroughTheBridgeInOneCallAndInChunks) {
  const std::string id = "0F5B7A9E-1111-4222-8333-944455556666";
  const json digest = value("sha256", json::array({"YWJj"}));
  EXPECT_EQ(value("sha256-chunk", json::array({id, true, false, "YQ=="})), nullptr);
  EXPECT_EQ(value("sha256-chunk", json::array({id, false, false, "Yg=="})), nullptr);
  EXPECT_EQ(value("sha256-chunk", json::array({id, false, true, "Yw=="})), digest);
  EXPECT_EQ(call("sha256-chunk", json::array({id, false, true, "Yw=="})),
            errorRecord("OperationError"));
  value("sha256-chunk", json::array({id, true, false, "YQ=="}));
  EXPECT_EQ(desktop->hashes().running(), 1u);
  desktop->webContentProcessTerminated();  // a crash forgets every running hash
  EXPECT_EQ(desktop->hashes().running(), 0u);
}

}  // namespace
}  // namespace velmira::testing

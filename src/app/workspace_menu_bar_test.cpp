/*
 * Tests the entry choice, the status item and the menus against fake defaults, application and
 * status bar. `make` builds a menu bar whose visibility reads the fixture's `visible` flag and
 * whose visibility requests are appended to `requests`, so a test can read back every show or
 * hide. `stored` reads the persisted entry back from the fake defaults. Several tests give the
 * constructor a fresh status bar so the item counts of one instance do not mix with another's.
 */
#include "app/workspace_menu_bar.h"

#include <gtest/gtest.h>

#include "testing/platform/fakes.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

using testing::FakeApplication;
using testing::FakeStatusBar;
using testing::FakeUserDefaults;

class MenuBarTest : public ::testing::Test {
 protected:
  MenuBarTest() { testing::writeFile(mark, "<svg/>"); }

  std::unique_ptr<WorkspaceMenuBar> make() {
    return std::make_unique<WorkspaceMenuBar>(
        mark, defaults, app, bar, [this] { return visible; },
        [this](bool v) { requests.push_back(v); });
  }
  // Uses `at`, so a test that expects a stored value fails with an exception when none was
  // written.
  std::string stored() const { return defaults.values.at("workspaceEntry").get<std::string>(); }

  testing::TempDir dir;
  std::filesystem::path mark = dir / "velmira-mark-monochrome.svg";
  FakeUserDefaults defaults;
  FakeApplication app;
  FakeStatusBar bar;
  bool visible = false;
  std::vector<bool> requests;
};

TEST_F(MenuBarTest, StartsInTheMenuBarUnlessTheDockIsStored) {
  // No value, a non-string, a number and an explicit "menuBar" all start in the menu bar and store
  // "menuBar".
  for (const nlohmann::json& value : {nlohmann::json(), nlohmann::json("nonsense"),
                                      nlohmann::json(3), nlohmann::json("menuBar")}) {
    defaults.values.clear();
    if (!value.is_null()) defaults.values["workspaceEntry"] = value;
    FakeStatusBar fresh;
    auto menu = WorkspaceMenuBar(
        mark, defaults, app, fresh, [] { return false; }, [](bool) {});
    EXPECT_EQ(menu.entry(), WorkspaceEntry::menuBar) << value;
    ASSERT_NE(fresh.current(), nullptr);
    EXPECT_EQ(stored(), "menuBar");
  }
  // Only a stored "dock" starts without a status item and with the regular policy.
  defaults.values["workspaceEntry"] = "dock";
  auto menu = make();
  EXPECT_EQ(menu->entry(), WorkspaceEntry::dock);
  EXPECT_EQ(menu->statusItem(), nullptr);
  EXPECT_EQ(app.policy, ActivationPolicy::regular);
}

TEST_F(MenuBarTest, StatusItemIsBuiltAsSpecifiedAndFallsBackToASymbol) {
  auto menu = make();
  auto* item = bar.current();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->autosaveName, "VelmiraWorkspace");
  EXPECT_TRUE(item->visible);
  EXPECT_EQ(item->imageFile, mark);
  EXPECT_EQ(item->imageSize, (Size{22, 22}));
  EXPECT_TRUE(item->templateImage);
  EXPECT_EQ(item->toolTip, "Velmira");
  EXPECT_EQ(item->accessibilityLabel, "Velmira");
  EXPECT_EQ(item->accessibilityIdentifier, "velmira-workspace-status");

  // With the mark file gone, the item falls back to the system symbol at the same 22 × 22 size.
  std::filesystem::remove(mark);
  FakeStatusBar other;
  WorkspaceMenuBar without(
      mark, defaults, app, other, [] { return false; }, [](bool) {});
  EXPECT_EQ(other.current()->symbol, "macwindow");
  EXPECT_EQ(other.current()->symbolDescription, "Velmira");
  EXPECT_EQ(other.current()->imageSize, (Size{22, 22}));
}

TEST_F(MenuBarTest, SwitchingEntriesMovesThePolicyTheItemAndTheDefault) {
  auto menu = make();
  ASSERT_TRUE(menu->selectEntry(WorkspaceEntry::dock));
  EXPECT_EQ(app.policy, ActivationPolicy::regular);
  EXPECT_EQ(menu->statusItem(), nullptr);
  EXPECT_TRUE(bar.items.empty());
  EXPECT_EQ(stored(), "dock");

  ASSERT_TRUE(menu->selectEntry(WorkspaceEntry::menuBar));
  EXPECT_EQ(app.policy, ActivationPolicy::accessory);
  ASSERT_NE(bar.current(), nullptr);
  EXPECT_EQ(bar.current()->autosaveName, "VelmiraWorkspace");
  // Two items were made, because switching to the Dock removed the first one and returning made a
  // new one.
  EXPECT_EQ(bar.made, 2);
  EXPECT_EQ(stored(), "menuBar");
}

// A refused switch from the menu bar keeps its item; a refused switch from the Dock removes the
// item made for the attempt, leaving the bar empty.
TEST_F(MenuBarTest, RefusedPolicyChangeLeavesTheEntryAsItWas) {
  auto menu = make();
  app.allowPolicyChange = false;
  EXPECT_FALSE(menu->selectEntry(WorkspaceEntry::dock));
  EXPECT_EQ(menu->entry(), WorkspaceEntry::menuBar);
  EXPECT_NE(menu->statusItem(), nullptr);  // the menu-bar entry keeps its item
  EXPECT_EQ(stored(), "menuBar");

  app.allowPolicyChange = true;
  ASSERT_TRUE(menu->selectEntry(WorkspaceEntry::dock));
  app.allowPolicyChange = false;
  EXPECT_FALSE(menu->selectEntry(WorkspaceEntry::menuBar));
  EXPECT_EQ(menu->entry(), WorkspaceEntry::dock);
  EXPECT_EQ(menu->statusItem(), nullptr);  // the item made for the refused switch is gone
  EXPECT_TRUE(bar.items.empty());
  EXPECT_EQ(stored(), "dock");
}

TEST_F(MenuBarTest, ItemWithoutButtonFallsBackToTheDock) {
  // Items without buttons make the menu-bar entry impossible, so the constructor ends in the Dock
  // after removing the one item it made.
  bar.itemsHaveButtons = false;
  auto menu = make();
  EXPECT_EQ(menu->entry(), WorkspaceEntry::dock);
  EXPECT_EQ(bar.removed, 1);
  EXPECT_TRUE(bar.items.empty());
  EXPECT_FALSE(menu->selectEntry(WorkspaceEntry::menuBar));

  // Neither entry can be had: the first choice's refusal leads to the other, which also fails.
  FakeStatusBar none;
  // The bar gives no item and the policy cannot change, so both attempts fail and the entry stays
  // at its initial menuBar value.
  none.available = false;
  app.allowPolicyChange = false;
  app.policy = ActivationPolicy::accessory;
  WorkspaceMenuBar stuck(
      mark, defaults, app, none, [] { return false; }, [](bool) {});
  EXPECT_EQ(stuck.entry(), WorkspaceEntry::menuBar);  // the field's initial value
}

TEST_F(MenuBarTest, TitlesFollowTheLanguageCodeExactly) {
  auto menu = make();
  struct Case {
    const char* code;
    const char *hide, *quit, *show, *dock;
  };
  const Case cases[] = {
      {"en", "Hide Velmira", "Quit Velmira", "Show Avatar", "Hide to Dock"},
      {"ja", "Velmira を隠す", "Velmira を終了", "アバターを表示", "Dock にしまう"},
      {"zh-Hant", "隱藏 Velmira", "結束 Velmira", "顯示頭像", "收起到 Dock"},
      {"zh-TW", "隱藏 Velmira", "結束 Velmira", "顯示頭像", "收起到 Dock"},
      {"en-US", "隐藏 Velmira", "退出 Velmira", "显示头像", "收起到 Dock"},
      {"zh-CN", "隐藏 Velmira", "退出 Velmira", "显示头像", "收起到 Dock"},
  };
  // "en-US" and "zh-CN" both get the Simplified Chinese titles, since only exact codes are
  // matched.
  for (const auto& c : cases) {
    menu->setLanguage(c.code);
    const auto& items = menu->applicationMenu()->items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->title, c.hide) << c.code;
    EXPECT_EQ(items[0]->keyEquivalent, "w");
    EXPECT_EQ(items[1]->title, c.quit) << c.code;
    EXPECT_EQ(items[1]->keyEquivalent, "q");
    EXPECT_EQ(items[1]->standardAction, StandardAction::terminate);
    EXPECT_EQ(menu->showTitle(), c.show) << c.code;
    EXPECT_EQ(menu->hideToDockTitle(), c.dock) << c.code;
  }
  // At least six notifications: one from the constructor and one for each of the six language
  // changes.
  EXPECT_GE(app.menuChanges, 6);
}

TEST_F(MenuBarTest, ContextMenuAndClicks) {
  auto menu = make();
  menu->setLanguage("en");
  auto hidden = menu->contextMenu();
  ASSERT_EQ(hidden->items.size(), 3u);
  EXPECT_EQ(hidden->items[0]->title, "Show Avatar");
  EXPECT_TRUE(hidden->items[1]->separator);
  EXPECT_EQ(hidden->items[2]->title, "Quit Velmira");
  EXPECT_EQ(hidden->items[2]->standardAction, StandardAction::terminate);
  // The hidden window's first item is "show", so it asks for true; the visible window's first item
  // then asks for false.
  hidden->items[0]->action();
  visible = true;
  auto shown = menu->contextMenu();
  EXPECT_EQ(shown->items[0]->title, "Hide Velmira");
  shown->items[0]->action();
  EXPECT_EQ(requests, (std::vector<bool>{true, false}));

  // Clicks on the status item: plain toggles; right or Control opens the menu.
  requests.clear();
  auto* item = bar.current();
  // A plain click toggles: `visible` is true at this point, so the request is false.
  item->action({});
  EXPECT_EQ(requests, (std::vector<bool>{false}));
  // Both right-click and Control-click open the menu without a visibility request.
  item->action({.rightMouseUp = true});
  item->action({.control = true});
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(item->poppedUp.size(), 2u);
  EXPECT_EQ(item->menuSource()->items.size(), 3u);

  // After switching to the Dock, the context menu has only the hide item, with no separator or
  // quit.
  ASSERT_TRUE(menu->selectEntry(WorkspaceEntry::dock));
  auto dock = menu->contextMenu();
  ASSERT_EQ(dock->items.size(), 1u);
  EXPECT_EQ(dock->items[0]->title, "Hide to Dock");
}

}  // namespace
}  // namespace velmira

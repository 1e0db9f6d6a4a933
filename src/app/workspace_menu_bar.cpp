/*
 * Keeps the workspace's entry point, either a menu-bar status item or a Dock icon, in step with
 * the application's activation policy and with a stored default. The constructor wires the hide
 * and quit commands, sets the default titles, then applies the stored entry and falls back to the
 * other one if that fails. `selectEntry` is the only place that creates or removes the status
 * item, changes the policy and writes the default. Menu and click actions hold only a weak handle
 * from `anchor_` and reach the object through `lockAnchor`.
 */
#include "app/workspace_menu_bar.h"

#include <system_error>

namespace velmira {
namespace {

// One set of menu titles for a language.
struct Titles {
  const char* hide;
  const char* quit;
  const char* show;
  const char* hideToDock;
};

// Matches whole codes only, so "en-US" falls through to Simplified Chinese; the tables are
// function statics, so the returned reference stays valid for the program's lifetime.
const Titles& titlesFor(const std::string& language) {
  static const Titles english{"Hide Velmira", "Quit Velmira", "Show Avatar", "Hide to Dock"};
  static const Titles japanese{"Velmira を隠す", "Velmira を終了", "アバターを表示",
                               "Dock にしまう"};
  static const Titles traditional{"隱藏 Velmira", "結束 Velmira", "顯示頭像", "收起到 Dock"};
  static const Titles simplified{"隐藏 Velmira", "退出 Velmira", "显示头像", "收起到 Dock"};
  if (language == "en") return english;
  if (language == "ja") return japanese;
  if (language == "zh-Hant" || language == "zh-TW") return traditional;
  return simplified;
}

constexpr Size kStatusImageSize{22, 22};

}  // namespace

// Any value other than dock maps to "menuBar"; `workspaceEntry` reads these same strings back.
std::string_view rawValue(WorkspaceEntry entry) {
  return entry == WorkspaceEntry::dock ? "dock" : "menuBar";
}

std::optional<WorkspaceEntry> workspaceEntry(std::string_view raw) {
  if (raw == "menuBar") return WorkspaceEntry::menuBar;
  if (raw == "dock") return WorkspaceEntry::dock;
  return std::nullopt;
}

WorkspaceMenuBar::WorkspaceMenuBar(std::filesystem::path markURL, UserDefaults& defaults,
                                   Application& application, StatusBar& statusBar,
                                   std::function<bool()> isVisible,
                                   std::function<void(bool)> setVisible)
    : defaults_(defaults),
      markURL_(std::move(markURL)),
      isVisible_(std::move(isVisible)),
      setVisible_(std::move(setVisible)),
      application_(application),
      statusBar_(statusBar) {
  // Actions capture this weak handle instead of `this` and call the object only when `lockAnchor`
  // yields it.
  auto weak = anchor_.weak();
  hideCommand_->keyEquivalent = "w";
  hideCommand_->action = [weak] {
    if (auto* self = lockAnchor(weak)) self->hide();
  };
  quitCommand_->keyEquivalent = "q";
  quitCommand_->standardAction = StandardAction::terminate;
  applicationMenu_->items = {hideCommand_, quitCommand_};
  // Sets the titles and notifies the application before the entry is chosen.
  setLanguage("zh-CN");

  auto stored = defaults_.get(std::string(kWorkspaceEntryKey));
  auto entry = WorkspaceEntry::menuBar;
  // A missing value, a non-string or an unknown string all leave the menu-bar default.
  if (stored && stored->is_string()) {
    entry = workspaceEntry(stored->get<std::string>()).value_or(WorkspaceEntry::menuBar);
  }
  // If the stored choice cannot be applied, the other entry is tried; if both fail, `entry_` keeps
  // its initial menuBar value.
  if (!selectEntry(entry)) {
    selectEntry(entry == WorkspaceEntry::menuBar ? WorkspaceEntry::dock : WorkspaceEntry::menuBar);
  }
}

WorkspaceMenuBar::~WorkspaceMenuBar() = default;

void WorkspaceMenuBar::setLanguage(const std::string& language) {
  const auto& titles = titlesFor(language);
  hideCommand_->title = titles.hide;
  quitCommand_->title = titles.quit;
  showTitle_ = titles.show;
  hideToDockTitle_ = titles.hideToDock;
  application_.menusChanged();
}

// The status item is made before the policy changes, so a bar that cannot give an item refuses the
// switch while nothing has moved yet.
bool WorkspaceMenuBar::selectEntry(WorkspaceEntry entry) {
  if (entry == WorkspaceEntry::menuBar && !statusItem_) {
    statusItem_ = makeStatusItem();
    if (!statusItem_) return false;
  }
  const auto policy =
      entry == WorkspaceEntry::menuBar ? ActivationPolicy::accessory : ActivationPolicy::regular;
  // The policy is only set when it differs from the current one, so a refusal here matters only
  // for a real change.
  if (application_.activationPolicy() != policy && !application_.setActivationPolicy(policy)) {
    // A status item made above for a switch that cannot happen goes again.
    if (entry_ == WorkspaceEntry::dock) removeStatusItem();
    return false;
  }
  if (entry == WorkspaceEntry::dock) removeStatusItem();
  entry_ = entry;
  // The default is written last, after the switch has taken effect.
  try {
    defaults_.set(std::string(kWorkspaceEntryKey), std::string(rawValue(entry)));
  } catch (const std::system_error&) {
    // The switch has happened and holds for this run; only the next start's choice is lost.
  }
  return true;
}

std::shared_ptr<Menu> WorkspaceMenuBar::contextMenu() const {
  auto menu = std::make_shared<Menu>();
  auto item = std::make_shared<MenuItem>();
  auto weak = anchor_.weak();
  if (isVisible_()) {
    // In the Dock entry a visible window offers "hide to Dock"; otherwise it reuses the hide
    // command's current title.
    item->title = entry_ == WorkspaceEntry::dock ? hideToDockTitle_ : hideCommand_->title;
    item->action = [weak] {
      if (auto* self = lockAnchor(weak)) self->hide();
    };
  } else {
    item->title = showTitle_;
    item->action = [weak] {
      if (auto* self = lockAnchor(weak)) self->show();
    };
  }
  menu->items.push_back(item);
  if (entry_ == WorkspaceEntry::menuBar) {
    menu->items.push_back(MenuItem::makeSeparator());
    // A copy of the quit command, so this menu's item is separate from the application menu's.
    menu->items.push_back(std::make_shared<MenuItem>(*quitCommand_));
  }
  return menu;
}

void WorkspaceMenuBar::pressed(StatusClick click) {
  // A right-button release or a Control-click pops up the context menu; any other click toggles
  // visibility.
  if (click.rightMouseUp || click.control) {
    if (statusItem_) statusItem_->popUpMenu(contextMenu());
    return;
  }
  toggle();
}

std::shared_ptr<StatusItem> WorkspaceMenuBar::makeStatusItem() {
  auto item = statusBar_.makeSquareItem();
  if (!item) return nullptr;
  item->setAutosaveName("VelmiraWorkspace");
  item->setVisible(true);
  // An item without a button is taken back off the bar, and the null result makes `selectEntry`
  // refuse the menu-bar entry.
  if (!item->hasButton()) {
    statusBar_.removeItem(item);
    return nullptr;
  }
  // If the mark image cannot be set, a system symbol of the same size is used instead.
  if (!item->setImageFile(markURL_, kStatusImageSize, true)) {
    item->setSymbolImage("macwindow", "Velmira", kStatusImageSize, true);
  }
  item->setToolTip("Velmira");
  item->setAccessibility("Velmira", "velmira-workspace-status");
  auto weak = anchor_.weak();
  item->setAction([weak](StatusClick click) {
    if (auto* self = lockAnchor(weak)) self->pressed(click);
  });
  item->setMenuSource([weak]() -> std::shared_ptr<Menu> {
    auto* self = lockAnchor(weak);
    return self ? self->contextMenu() : nullptr;
  });
  return item;
}

void WorkspaceMenuBar::removeStatusItem() {
  if (!statusItem_) return;
  statusBar_.removeItem(statusItem_);
  statusItem_.reset();
}

}  // namespace velmira

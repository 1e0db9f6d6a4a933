// How the workspace is entered: a status item in the menu bar (accessory policy, no Dock icon) or
// a Dock icon (regular policy, no status item). Owns that choice, the status item, the
// application menu (hide, quit), the context menu shared by the status item and the Dock, and
// their titles in the page's language.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/weak_anchor.h"
#include "platform/application.h"
#include "platform/menu.h"
#include "platform/status_bar.h"
#include "platform/user_defaults.h"

namespace velmira {

enum class WorkspaceEntry { menuBar, dock };

std::string_view rawValue(WorkspaceEntry entry);
// None for any text but "menuBar" and "dock".
std::optional<WorkspaceEntry> workspaceEntry(std::string_view raw);

inline constexpr std::string_view kWorkspaceEntryKey = "workspaceEntry";

class WorkspaceMenuBar {
 public:
  // Builds the menu, sets the Simplified Chinese titles and applies the stored entry.
  WorkspaceMenuBar(std::filesystem::path markURL, UserDefaults& defaults, Application& application,
                   StatusBar& statusBar, std::function<bool()> isVisible,
                   std::function<void(bool)> setVisible);
  ~WorkspaceMenuBar();

  // The hide and quit commands; the submenu of the main menu's first item.
  const std::shared_ptr<Menu>& applicationMenu() const { return applicationMenu_; }
  const std::shared_ptr<StatusItem>& statusItem() const { return statusItem_; }
  WorkspaceEntry entry() const { return entry_; }

  // Exact codes: "en", "ja", "zh-Hant"/"zh-TW"; anything else is Simplified Chinese.
  void setLanguage(const std::string& language);
  // True when `entry` is now in force; false leaves everything as it was.
  bool selectEntry(WorkspaceEntry entry);
  // Built afresh: show or hide, then (menu-bar entry only) a separator and quit.
  std::shared_ptr<Menu> contextMenu() const;

  void show() { setVisible_(true); }
  void hide() { setVisible_(false); }
  void toggle() { setVisible_(!isVisible_()); }
  // The status item's button: a right click or Control-click opens the context menu.
  void pressed(StatusClick click);

  const std::string& showTitle() const { return showTitle_; }
  const std::string& hideToDockTitle() const { return hideToDockTitle_; }

 private:
  std::shared_ptr<StatusItem> makeStatusItem();
  void removeStatusItem();

  std::shared_ptr<StatusItem> statusItem_;
  WorkspaceEntry entry_ = WorkspaceEntry::menuBar;
  std::shared_ptr<Menu> applicationMenu_ = std::make_shared<Menu>();
  UserDefaults& defaults_;
  std::filesystem::path markURL_;
  std::function<bool()> isVisible_;
  std::function<void(bool)> setVisible_;
  std::shared_ptr<MenuItem> hideCommand_ = std::make_shared<MenuItem>();
  std::shared_ptr<MenuItem> quitCommand_ = std::make_shared<MenuItem>();
  std::string showTitle_ = "显示头像";
  std::string hideToDockTitle_ = "收起到 Dock";
  Application& application_;
  StatusBar& statusBar_;
  WeakAnchor<WorkspaceMenuBar> anchor_{this};
};

}  // namespace velmira

// Menus as plain models. The platform reads a menu when it is handed over (main menu, context
// menu, Dock menu) and reads the main menu again on Application::menusChanged().
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmira {

class Menu;

// Actions the platform performs itself (the focused view's editing commands, the terminate
// request that runs the quit flow).
enum class StandardAction { none, undo, cut, copy, paste, selectAll, terminate };

struct MenuItem {
  std::string title;
  // One lower-case character, used with the platform's command modifier; empty for none.
  std::string keyEquivalent;
  StandardAction standardAction = StandardAction::none;
  // Runs on the main thread when chosen (items without a standard action).
  std::function<void()> action;
  std::shared_ptr<Menu> submenu;
  bool separator = false;
  bool enabled = true;

  static std::shared_ptr<MenuItem> makeSeparator() {
    auto item = std::make_shared<MenuItem>();
    item->separator = true;
    return item;
  }
};

class Menu {
 public:
  Menu() = default;
  explicit Menu(std::string menuTitle) : title(std::move(menuTitle)) {}
  std::string title;
  std::vector<std::shared_ptr<MenuItem>> items;
};

}  // namespace velmira

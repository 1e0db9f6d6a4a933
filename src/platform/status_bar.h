// The system status area (menu bar extras, status notifier items) and one item in it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/geometry.h"
#include "platform/menu.h"

namespace velmira {

// What a press of the item's button was.
struct StatusClick {
  bool rightMouseUp = false;
  bool control = false;  // the Control modifier was held
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // An item without a button cannot show anything and must be removed.
  virtual bool hasButton() const = 0;
  // The name under which the platform remembers the item's position.
  virtual void setAutosaveName(const std::string& name) = 0;
  virtual void setVisible(bool visible) = 0;
  // False when the image file cannot be loaded (the item keeps its former image).
  virtual bool setImageFile(const std::filesystem::path& file, Size size, bool isTemplate) = 0;
  // A named symbol image of the platform's icon set.
  virtual void setSymbolImage(const std::string& name, const std::string& description, Size size,
                              bool isTemplate) = 0;
  virtual void setToolTip(const std::string& text) = 0;
  virtual void setAccessibility(const std::string& label, const std::string& identifier) = 0;
  // Called on left and right mouse-up on the button.
  virtual void setAction(std::function<void(StatusClick)> pressed) = 0;
  // Where the platform shows the item's menu itself (a status notifier host), it asks this for
  // the current menu each time it is about to show one.
  virtual void setMenuSource(std::function<std::shared_ptr<Menu>()> source) = 0;
  virtual void setEnabled(bool enabled) = 0;
  // Pops `menu` up below the button, with no item preselected.
  virtual void popUpMenu(std::shared_ptr<Menu> menu) = 0;
};

class StatusBar {
 public:
  virtual ~StatusBar() = default;
  // A new square item, or none when the platform has no status area.
  virtual std::shared_ptr<StatusItem> makeSquareItem() = 0;
  virtual void removeItem(const std::shared_ptr<StatusItem>& item) = 0;
};

}  // namespace velmira

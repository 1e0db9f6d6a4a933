// The status item as a StatusNotifierItem (libayatana-appindicator). The host shows the item's
// menu itself on a click, so the menu is the application's context menu, read again whenever it
// may have changed; a middle click runs the menu's first item (show or hide: a toggle). When no
// host takes the item within a short grace period, the application keeps a taskbar entry. A
// template image is shown in its symbolic form ("<name>-symbolic" beside it) where the bundle
// ships one, which hosts recolour to the panel's foreground.
#pragma once

#include <chrono>
#include <memory>

#include "platform/status_bar.h"

namespace velmira::gtk {

class GtkApplicationPort;

inline constexpr std::chrono::milliseconds kStatusHostGrace{2500};

class AyatanaStatusBar final : public StatusBar {
 public:
  explicit AyatanaStatusBar(GtkApplicationPort& app) : app_(app) {}
  std::shared_ptr<StatusItem> makeSquareItem() override;
  void removeItem(const std::shared_ptr<StatusItem>& item) override;

 private:
  GtkApplicationPort& app_;
};

}  // namespace velmira::gtk

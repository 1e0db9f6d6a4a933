// Alerts as GTK message dialogs. Every text, button titles included, is shown as plain text: no
// markup, no mnemonics, never a format string. Nothing blocks: the answer comes back through
// `done` on the main loop.
#pragma once

#include "platform/alerts.h"

namespace velmira::gtk {

class GtkAlerts final : public Alerts {
 public:
  void runModal(const AlertSpec& alert, std::function<void(int)> done) override;
  void beginSheet(Window& window, const AlertSpec& alert, std::function<void(int)> done) override;
};

}  // namespace velmira::gtk

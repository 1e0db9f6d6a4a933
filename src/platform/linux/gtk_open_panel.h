// The open panel as a GtkFileChooserNative (the desktop portal's chooser where there is one),
// modal on the workspace window.
#pragma once

#include "platform/open_panel.h"

namespace velmira::gtk {

class GtkOpenPanel final : public OpenPanel {
 public:
  // GTK's chooser picks either files or folders: a panel allowed both picks files.
  void beginSheetForItems(Window& window, const OpenPanelOptions& options,
                          std::function<void(std::optional<Items>)> done) override;
};

}  // namespace velmira::gtk

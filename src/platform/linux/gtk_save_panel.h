// The save panel as a GtkFileChooserNative (the desktop portal's chooser where there is one).
#pragma once

#include "platform/save_panel.h"

namespace velmira::gtk {

// Where a save panel starts when its caller names no folder: the user's downloads folder when
// there is one, else the home (never the process's working folder).
std::optional<std::filesystem::path> defaultSaveFolder();

class GtkSavePanel final : public SavePanel {
 public:
  void begin(const SavePanelOptions& options,
             std::function<void(std::optional<std::filesystem::path>)> done) override;
};

}  // namespace velmira::gtk

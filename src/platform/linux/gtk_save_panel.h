// The save panel as a GtkFileChooserNative (the desktop portal's chooser where there is one).
#pragma once

#include "platform/save_panel.h"

namespace velmira::gtk {

class GtkSavePanel final : public SavePanel {
 public:
  void begin(const SavePanelOptions& options,
             std::function<void(std::optional<std::filesystem::path>)> done) override;
};

}  // namespace velmira::gtk

// The system's open panel, shown as a sheet on the window it belongs to.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmira {

class Window;

struct OpenPanelOptions {
  bool canChooseDirectories = false;
  bool canChooseFiles = false;
  bool canCreateDirectories = false;
  bool resolvesAliases = false;
  // MIME types a chosen file must have; empty allows every file.
  std::vector<std::string> allowedContentTypes;
  // Where the panel starts; none lets the platform choose.
  std::optional<std::filesystem::path> directory;
};

class OpenPanel {
 public:
  virtual ~OpenPanel() = default;
  // Shows a new panel as a sheet on `window` and returns at once. `done` runs exactly once, on
  // the main queue, with the chosen item, or none when the panel was cancelled or closed
  // without a choice.
  virtual void beginSheet(Window& window, const OpenPanelOptions& options,
                          std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

}  // namespace velmira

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
  // More than one item may be chosen (only beginSheetForItems answers several).
  bool allowsMultipleSelection = false;
  // MIME types a chosen file must have; empty allows every file.
  std::vector<std::string> allowedContentTypes;
  // Where the panel starts; none lets the platform choose.
  std::optional<std::filesystem::path> directory;
};

class OpenPanel {
 public:
  using Items = std::vector<std::filesystem::path>;

  virtual ~OpenPanel() = default;
  // Shows a new panel as a sheet on `window` and returns at once. `done` runs exactly once, on
  // the main queue, with the chosen items (at least one; several only when the options allow
  // multiple selection), or none when the panel was cancelled or closed without a choice.
  virtual void beginSheetForItems(Window& window, const OpenPanelOptions& options,
                                  std::function<void(std::optional<Items>)> done) = 0;

  // The same for exactly one item.
  void beginSheet(Window& window, OpenPanelOptions options,
                  std::function<void(std::optional<std::filesystem::path>)> done) {
    options.allowsMultipleSelection = false;
    beginSheetForItems(window, options, [done = std::move(done)](std::optional<Items> items) {
      if (items && !items->empty()) {
        done(std::move(items->front()));
      } else {
        done(std::nullopt);
      }
    });
  }
};

}  // namespace velmira

// The system's save panel, shown on its own (not attached to a window).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmira {

struct SavePanelOptions {
  // The file name the panel proposes.
  std::string nameFieldValue;
  // Where the panel starts; none lets the platform choose.
  std::optional<std::filesystem::path> directory;
};

class SavePanel {
 public:
  virtual ~SavePanel() = default;
  // Shows a new panel and returns at once. `done` runs exactly once, on the main queue, with the
  // chosen destination (the user confirmed replacing an existing file), or none when cancelled.
  virtual void begin(const SavePanelOptions& options,
                     std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

}  // namespace velmira

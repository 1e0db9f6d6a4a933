// Alerts: application-modal, or as a sheet on a window. Texts are plain text, never markup.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velmira {

class Window;

struct AlertSpec {
  std::string messageText;
  std::string informativeText;
  // Left to right in reading order, the first one the default; empty means one "OK" button.
  std::vector<std::string> buttons;
};

class Alerts {
 public:
  virtual ~Alerts() = default;
  // `done` (main thread) gets the index of the chosen button, or -1 when the alert was closed
  // any other way.
  virtual void runModal(const AlertSpec& alert, std::function<void(int)> done) = 0;
  virtual void beginSheet(Window& window, const AlertSpec& alert,
                          std::function<void(int)> done) = 0;
};

}  // namespace velmira

// The screens of the desktop and the pointer, in screen coordinates (y upwards).
#pragma once

#include <optional>
#include <vector>

#include "platform/geometry.h"

namespace velmira {

struct Screen {
  Rect frame;
  // The frame minus panels, docks and menu bars (the work area).
  Rect visibleFrame;
  friend bool operator==(const Screen&, const Screen&) = default;
};

class Screens {
 public:
  virtual ~Screens() = default;
  // Every screen, in the platform's order (the main screen first).
  virtual std::vector<Screen> screens() const = 0;
  // The screen with the keyboard focus, or none without any screen.
  virtual std::optional<Screen> mainScreen() const = 0;
  // Where the pointer is now, read without waiting for events.
  virtual Point pointerLocation() const = 0;
};

}  // namespace velmira

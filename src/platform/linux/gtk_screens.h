// The monitors and the pointer through GDK, in the application's screen coordinates.
//
// GDK measures from the top-left corner of the desktop with y downwards; the application measures
// from the bottom-left corner of the main (primary) monitor with y upwards. `ScreenSpace` is the
// one place that converts between the two.
#pragma once

#include <gdk/gdk.h>

#include "platform/screens.h"

namespace velmira::gtk {

struct ScreenSpace {
  // The bottom edge of the primary monitor in GDK coordinates (y = 0 in screen coordinates).
  static int baseline();
  static Rect fromGdk(const GdkRectangle& rect);
  static GdkRectangle toGdk(const Rect& rect);
  static Point fromGdk(double x, double y);
};

class GtkScreens final : public Screens {
 public:
  // Primary monitor first, then the others in GDK's order.
  std::vector<Screen> screens() const override;
  // The primary monitor (GDK's first monitor when none is marked primary).
  std::optional<Screen> mainScreen() const override;
  Point pointerLocation() const override;
};

// The pointer in GDK coordinates; false when the X server cannot tell (see pointerPosition).
bool gdkPointer(double& x, double& y);

}  // namespace velmira::gtk

// Placement of the workspace window while the user drags the avatar the page draws near its
// top-left corner: the window follows the pointer and keeps the avatar inside the visible frame
// of the screen under the pointer. Screen coordinates (y up); deltas in page coordinates (y down).
#pragma once

#include "platform/geometry.h"

namespace velmira {

struct WorkspaceDrag {
  Point pointerStart;  // window left + page x, window top − page y
  double windowLeft = 0;
  double avatarTop = 0;  // window top − the page's top inset
  double margin = 0;     // between the window's left/top edges and the avatar
  double avatarSize = 0;
  double currentInset = 0;  // the last top inset sent to the page

  struct Placement {
    Rect frame;
    double inset = 0;
  };

  // Where the pointer is on the screen after moving (dx, dy) since the start.
  Point pointer(double dx, double dy) const { return {pointerStart.x + dx, pointerStart.y - dy}; }
  // The window frame (always `visible`'s size) and the avatar's new top inset.
  Placement placement(double dx, double dy, const Rect& visible) const;
};

}  // namespace velmira

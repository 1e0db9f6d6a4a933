/*
 * Clamps the dragged window's left edge and the avatar's top into the visible rect, then sets the
 * window top one margin above the avatar, capped at the rect's top.
 */
#include "app/workspace_drag.h"

#include <algorithm>

namespace velmira {

WorkspaceDrag::Placement WorkspaceDrag::placement(double dx, double dy, const Rect& r) const {
  const double x =
      std::max(r.minX() - margin, std::min(r.maxX() - avatarSize - margin, windowLeft + dx));
  const double top = std::min(std::max(avatarTop - dy, r.minY() + avatarSize), r.maxY());
  const double windowTop = std::min(top + margin, r.maxY());
  const double height = r.maxY() - r.minY();
  return {{x, windowTop - height, r.maxX() - r.minX(), height}, windowTop - top};
}

}  // namespace velmira

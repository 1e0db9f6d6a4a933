// Points, sizes and rectangles in points. Screen coordinates grow upwards (origin at the bottom
// left of the main screen); page coordinates grow downwards from the window's top-left corner.
// Each value says which one it is where it is used.
#pragma once

#include <algorithm>

namespace velmira {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return std::min(x, x + width); }
  double maxX() const { return std::max(x, x + width); }
  double minY() const { return std::min(y, y + height); }
  double maxY() const { return std::max(y, y + height); }
  // Half-open on the far edges, as the platforms test points against frames.
  bool contains(Point p) const {
    return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace velmira

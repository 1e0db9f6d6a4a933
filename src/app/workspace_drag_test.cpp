#include "app/workspace_drag.h"

#include <gtest/gtest.h>

namespace velmira {
namespace {

// A 1000 × 800 visible frame whose bottom-left corner is (100, 50); margin 10, avatar 48.
// The drag starts with the window on that frame and the avatar 10 below its top.
WorkspaceDrag startingDrag() {
  return {.pointerStart = {130, 820},
          .windowLeft = 100,
          .avatarTop = 840,
          .margin = 10,
          .avatarSize = 48,
          .currentInset = 10};
}
constexpr Rect kVisible{100, 50, 1000, 800};

TEST(WorkspaceDrag, PlacementAgainstTheEdges) {
  struct Case {
    const char* what;
    double dx, dy;
    double x, windowTop, inset;
  };
  const Case cases[] = {
      {"no movement", 0, 0, 100, 850, 10},
      {"inside", 200, 100, 300, 750, 10},
      {"past the right edge", 5000, 0, 1100 - 48 - 10, 850, 10},
      {"past the left edge", -5000, 0, 100 - 10, 850, 10},
      {"into the top band", 0, -5, 100, 850, 5},
      {"avatar top at the top", 0, -10, 100, 850, 0},
      {"far above", 0, -5000, 100, 850, 0},
      {"far below", 0, 5000, 100, 50 + 48 + 10, 10},
  };
  const auto drag = startingDrag();
  for (const auto& c : cases) {
    auto p = drag.placement(c.dx, c.dy, kVisible);
    EXPECT_DOUBLE_EQ(p.frame.x, c.x) << c.what;
    EXPECT_DOUBLE_EQ(p.frame.y + p.frame.height, c.windowTop) << c.what;
    EXPECT_DOUBLE_EQ(p.inset, c.inset) << c.what;
    EXPECT_EQ(p.frame.width, 1000) << c.what;
    EXPECT_EQ(p.frame.height, 800) << c.what;
  }
}

TEST(WorkspaceDrag, AnotherScreenGivesItsFrameAndSize) {
  const auto drag = startingDrag();
  EXPECT_EQ(drag.pointer(1200, -30), (Point{1330, 850}));
  // A second screen to the right, smaller and lower.
  const Rect other{1100, 0, 600, 400};
  auto p = drag.placement(1200, 500, other);
  EXPECT_EQ(p.frame, (Rect{1300, 350 - 400, 600, 400}));
  EXPECT_DOUBLE_EQ(p.inset, 10);
}

}  // namespace
}  // namespace velmira

#include "platform/geometry.h"

#include <gtest/gtest.h>

#include "testing/platform/fakes.h"

namespace velmira {
namespace {

TEST(Rect, ContainsIsHalfOpenAndIgnoresSignOfSize) {
  struct Case {
    Rect rect;
    Point point;
    bool inside;
  };
  const Case cases[] = {
      {{0, 0, 10, 10}, {0, 0}, true},       {{0, 0, 10, 10}, {9.999, 9.999}, true},
      {{0, 0, 10, 10}, {10, 5}, false},     {{0, 0, 10, 10}, {5, 10}, false},
      {{0, 0, 10, 10}, {-0.001, 5}, false}, {{10, 10, -10, -10}, {5, 5}, true},
      {{0, 0, 0, 10}, {0, 5}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rect.contains(c.point), c.inside) << c.point.x << "," << c.point.y;
  }
}

TEST(FakePlatform, KeepsWhatItMade) {
  testing::FakePlatform platform;
  struct : WindowDelegate {
    bool windowShouldClose() override { return false; }
    void windowDidResignKey() override {}
  } windowDelegate;
  auto window = platform.makeWindow({{1, 2, 3, 4}, "Velmira"}, windowDelegate);
  EXPECT_EQ(platform.window, window.get());
  EXPECT_EQ(window->frame(), (Rect{1, 2, 3, 4}));
}

}  // namespace
}  // namespace velmira

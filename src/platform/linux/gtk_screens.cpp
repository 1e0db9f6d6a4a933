#include "platform/linux/gtk_screens.h"

#include <gdk/gdk.h>

#include <cmath>

#include "platform/linux/x11_display.h"

namespace velmira::gtk {

namespace {

GdkMonitor* primaryMonitor(GdkDisplay* display) {
  if (!display) return nullptr;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (!primary && gdk_display_get_n_monitors(display) > 0)
    primary = gdk_display_get_monitor(display, 0);
  return primary;
}

Screen screenOf(GdkMonitor* monitor) {
  GdkRectangle geometry{};
  GdkRectangle workarea{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &workarea);
  return {ScreenSpace::fromGdk(geometry), ScreenSpace::fromGdk(workarea)};
}

}  // namespace

int ScreenSpace::baseline() {
  GdkMonitor* primary = primaryMonitor(gdk_display_get_default());
  if (!primary) return 0;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(primary, &geometry);
  return geometry.y + geometry.height;
}

Rect ScreenSpace::fromGdk(const GdkRectangle& rect) {
  return {static_cast<double>(rect.x), static_cast<double>(baseline() - (rect.y + rect.height)),
          static_cast<double>(rect.width), static_cast<double>(rect.height)};
}

GdkRectangle ScreenSpace::toGdk(const Rect& rect) {
  const double top = baseline() - rect.maxY();
  return {static_cast<int>(std::lround(rect.minX())), static_cast<int>(std::lround(top)),
          static_cast<int>(std::lround(rect.maxX() - rect.minX())),
          static_cast<int>(std::lround(rect.maxY() - rect.minY()))};
}

Point ScreenSpace::fromGdk(double x, double y) { return {x, baseline() - y}; }

bool gdkPointer(double& x, double& y) {
  return pointerPosition(gdk_get_default_root_window(), x, y);
}

std::vector<Screen> GtkScreens::screens() const {
  std::vector<Screen> list;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* primary = primaryMonitor(display);
  if (!primary) return list;
  list.push_back(screenOf(primary));
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor != primary) list.push_back(screenOf(monitor));
  }
  return list;
}

std::optional<Screen> GtkScreens::mainScreen() const {
  GdkMonitor* primary = primaryMonitor(gdk_display_get_default());
  if (!primary) return std::nullopt;
  return screenOf(primary);
}

Point GtkScreens::pointerLocation() const {
  double x = 0, y = 0;
  if (!gdkPointer(x, y)) return {};
  return ScreenSpace::fromGdk(x, y);
}

}  // namespace velmira::gtk

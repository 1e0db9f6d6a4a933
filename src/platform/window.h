// The one workspace window: borderless, transparent (no opaque background, no shadow), shown on
// every workspace/space, able to become key and main. Frames are in screen coordinates (y up).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"
#include "platform/screens.h"

namespace velmira {

class WebView;

struct WindowSpec {
  // The content rectangle in screen coordinates; for a borderless window it is also the frame.
  Rect contentRect;
  std::string title;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual Rect frame() const = 0;
  // Moves and resizes the window without forcing an immediate redraw.
  virtual void setFrame(const Rect& frame) = 0;
  // The screen that holds most of the window, or none.
  virtual std::optional<Screen> screen() const = 0;
  virtual bool isVisible() const = 0;
  // True while a sheet (alert or panel attached to the window) is showing.
  virtual bool hasSheet() const = 0;
  // Hides the window (it keeps existing).
  virtual void orderOut() = 0;
  // Shows the window in front, makes it key, and brings its sheet to the front when it has one.
  virtual void makeKeyAndOrderFront() = 0;
  // True lets every click through to whatever lies below the window.
  virtual void setIgnoresMouseEvents(bool ignore) = 0;
  // The page's hit regions (page coordinates: from the top-left corner, y down) and whether the
  // window takes every click regardless. A window that can shape its input by them lets clicks
  // outside the regions through by itself, where reading the pointer cannot (a compositor that
  // hides the pointer from the window's display server), and shows nothing outside them where
  // transparency cannot be drawn.
  virtual void setPageRegions(const std::vector<Rect>& regions, bool takesAllClicks) = 0;
  // True when the regions alone decide which clicks the window takes (its input shape and
  // bounds follow them, and it takes every click while it shows a sheet): the pointer then
  // need not be read, and is not watched.
  virtual bool appliesPageRegions() const = 0;
  // The pointer in window coordinates (origin at the bottom-left corner, y up), read without
  // waiting for events; for a window that does not apply the page's regions itself.
  virtual Point pointerLocation() const = 0;
  // Makes `view` fill the window and follow its size.
  virtual void setContentView(WebView& view) = 0;
};

// Called by the platform on the main thread.
class WindowDelegate {
 public:
  virtual ~WindowDelegate() = default;
  // The user asked to close the window; false keeps it.
  virtual bool windowShouldClose() = 0;
  virtual void windowDidResignKey() = 0;
};

}  // namespace velmira

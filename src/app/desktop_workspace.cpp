// The workspace window: showing and hiding, pointer pass-through, drag, surface fitting and the
// workspace entry.
#include <charconv>
#include <cmath>

#include "app/bridge_arguments.h"
#include "app/desktop.h"
#include "app/page_scripts.h"
#include "common/desktop_error.h"

namespace velmira {

using nlohmann::json;

namespace {

// The shortest text that reads back as `value`, with ".0" on integral values (12.0, 0.5).
std::string decimalText(double value) {
  // Fixed notation covers 0 and magnitudes in [1e-4, 1e16), and scientific covers the rest.
  // to_chars without a precision writes the shortest text that reads back, so 5 becomes "5" and
  // then "5.0", while 2.5 stays "2.5".
  char buffer[64];
  const double magnitude = std::fabs(value);
  const bool fixed = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
  auto result =
      fixed ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
            : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string text(buffer, result.ptr);
  // Only fixed output gets the ".0"; scientific text is left as produced.
  if (fixed && text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// A window that is hidden and has no sheet is presented only after the avatar script completes,
// and only if no hide or quit came in between. A visible window, or one showing a sheet, is
// presented at once.
void Desktop::showWorkspace() {
  if (!window_ || quitting_) return;
  workspaceRequested_ = true;
  if (!window_->isVisible() && !window_->hasSheet() && web_) {
    // The page gets to draw its avatar first; the window appears once the script ran.
    web_->evaluate(std::string(PageScript::kShowAvatarEvent), [weak = anchor_.weak()] {
      auto* self = lockAnchor(weak);
      if (self && self->workspaceRequested_ && !self->quitting_) self->presentWorkspace();
    });
    return;
  }
  presentWorkspace();
}

void Desktop::hideWorkspace() {
  if (quitting_) return;
  // Clearing the request makes a show callback still pending do nothing.
  workspaceRequested_ = false;
  if (window_) window_->orderOut();
  auto& app = platform_.application();
  // The application is hidden only when it is active and not already hidden.
  if (app.isActive() && !app.isHidden()) app.hide();
  stopPointerTimer();
  evaluate(std::string(PageScript::kShowAvatarEvent));
}

void Desktop::presentWorkspace() {
  if (!window_ || quitting_) return;
  workspaceRequested_ = true;
  auto& app = platform_.application();
  if (app.isHidden()) app.unhide();
  app.activate();
  window_->makeKeyAndOrderFront();
  updateMouse();
  // Only a window that cannot follow the regions itself needs the pointer watched.
  if (!timer_ && !window_->appliesPageRegions()) {
    // Polls updateMouse every kPointerInterval through a weak anchor until stopPointerTimer
    // cancels it; the timer_ check keeps a second presentation from adding another one.
    timer_ = queue_.every(kPointerInterval, [weak = anchor_.weak()] {
      if (auto* self = lockAnchor(weak)) self->updateMouse();
    });
  }
}

void Desktop::stopPointerTimer() {
  if (timer_) queue_.cancel(*timer_);
  timer_.reset();
}

void Desktop::updateMouse() {
  if (!window_) return;
  // The window takes every click while a sheet is up, before any regions are known, during a hold
  // or during a drag.
  const bool takesAll = window_->hasSheet() || regions_.empty() || pointerHeld_ || drag_;
  // A hidden window gets them too: a compositor may take the shape only when the window maps.
  window_->setPageRegions(regions_, takesAll);
  // A hidden window is not polled. A window that applies the regions itself shapes its own input,
  // so the pass-through flag is left alone.
  if (!window_->isVisible() || window_->appliesPageRegions()) return;
  bool ignore = false;
  if (!takesAll) {
    const auto local = window_->pointerLocation();
    // The pointer's y counts up from the window's bottom, while regions count y down from the top.
    // So in an 875-high window, pointer (50, 795) becomes page point (50, 80).
    const Point page{local.x, window_->frame().height - local.y};
    ignore = std::none_of(regions_.begin(), regions_.end(),
                          [&](const Rect& region) { return region.contains(page); });
  }
  window_->setIgnoresMouseEvents(ignore);
}

bool Desktop::updateCanStopNativeWork() const {
  // Returns true only when there is no quit, no upload panel, no sheet, no agent call in flight,
  // no open write and no skill download.
  return !quitting_ && !uploadPanelOpen_ && !(window_ && window_->hasSheet()) &&
         activeAgentCalls_ == 0 && !files_->hasOpenWrites() && !skills_->isDownloading();
}

// ---- Delegate callbacks that show or hide the workspace ----

bool Desktop::applicationShouldHandleReopen() {
  // Both callbacks return false and act through showWorkspace or hideWorkspace.
  showWorkspace();
  return false;
}

bool Desktop::windowShouldClose() {
  hideWorkspace();
  return false;
}

void Desktop::applicationDidHide() {
  // Hides only when the workspace was requested and the application really is hidden.
  if (workspaceRequested_ && platform_.application().isHidden()) hideWorkspace();
}

void Desktop::windowDidResignKey() {
  // Losing key ends any hold and drag, so pass-through goes back to following the regions.
  pointerHeld_ = false;
  drag_.reset();
  updateMouse();
}

std::shared_ptr<Menu> Desktop::applicationDockMenu() {
  if (quitting_ || menuBar().entry() != WorkspaceEntry::dock) return nullptr;
  return menuBar().contextMenu();
}

// ---- Page operations ----

void Desktop::setHitRegions(const json& args) {
  BridgeArguments a(args);
  // At most 40 regions are accepted. A bad argument, or any entry that is not an array of numbers,
  // leaves the previous regions in place.
  if (!a.isArray(0) || args[0].size() > 40) return;
  std::vector<Rect> regions;
  for (const auto& entry : args[0]) {
    // The whole list must be arrays of numbers; entries of another length are skipped.
    if (!entry.is_array()) return;
    for (const auto& n : entry) {
      if (!n.is_number()) return;
    }
    // Entries of another length, or with non-finite values, are dropped while the rest apply.
    if (entry.size() != 4) continue;
    const double x = entry[0].get<double>(), y = entry[1].get<double>(), w = entry[2].get<double>(),
                 h = entry[3].get<double>();
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) {
      continue;
    }
    regions.push_back({x, y, w, h});
  }
  regions_ = std::move(regions);
  updateMouse();
}

void Desktop::setPointerHeld(const json& args) {
  // Anything but a Boolean counts as not held.
  pointerHeld_ = BridgeArguments(args).boolean(0).value_or(false);
  updateMouse();
}

void Desktop::avatarDrag(const json& args) {
  BridgeArguments a(args);
  auto step = a.text(0);
  if (!step || !window_) return;
  // A drag start carries the margin, inset, avatar size and the pointer's page position. The
  // margin must be positive, the inset within [0, margin] and the size positive. For frame (0, 0,
  // 1440, 875), pointer (30, 30) and inset 10, pointerStart is (30, 845) and avatarTop is 875 − 10
  // = 865.
  if (*step == "start" && a.size() == 6) {
    auto margin = a.finite(1), inset = a.finite(2), size = a.finite(3), x = a.finite(4),
         y = a.finite(5);
    if (!margin || !inset || !size || !x || !y) return;
    if (*margin <= 0 || *inset < 0 || *inset > *margin || *size <= 0) return;
    const Rect f = window_->frame();
    drag_ = WorkspaceDrag{.pointerStart = {f.minX() + *x, f.maxY() - *y},
                          .windowLeft = f.minX(),
                          .avatarTop = f.maxY() - *inset,
                          .margin = *margin,
                          .avatarSize = *size,
                          .currentInset = *inset};
    updateMouse();
    return;
  }
  // A move uses the screen under the dragged pointer, or else the window's own screen. The frame
  // is set only when it changes, and the page hears the top inset only when it differs from the
  // last one sent.
  if (*step == "move" && a.size() == 3 && drag_) {
    auto dx = a.finite(1), dy = a.finite(2);
    if (!dx || !dy) return;
    const Point pointer = drag_->pointer(*dx, *dy);
    std::optional<Screen> screen;
    for (const auto& each : platform_.screens().screens()) {
      if (each.frame.contains(pointer)) {
        screen = each;
        break;
      }
    }
    if (!screen) screen = window_->screen();
    if (!screen) return;
    const auto placement = drag_->placement(*dx, *dy, screen->visibleFrame);
    if (placement.frame != window_->frame()) window_->setFrame(placement.frame);
    if (placement.inset != drag_->currentInset) {
      drag_->currentInset = placement.inset;
      evaluate(std::string(PageScript::kTopInsetPrefix) + decimalText(placement.inset) +
               std::string(PageScript::kTopInsetSuffix));
    }
    return;
  }
  // An end step takes no further arguments; other counts are ignored.
  if (*step == "end" && a.size() == 1) {
    drag_.reset();
    updateMouse();
  }
}

// Does nothing during a drag, or when the window is smaller than the surface. The window's x is
// min(visible maxX − width, x) and its y is max(y, visible minY + height − frame height). For
// frame (1200, 0, 1440, 875), a 400×600 surface and a visible frame ending at 1440, x becomes
// min(1040, 1200) = 1040.
void Desktop::fitSurfaces(const json& args) {
  BridgeArguments a(args);
  if (drag_ || a.size() != 2 || !window_) return;
  auto width = a.finite(0), height = a.finite(1);
  if (!width || !height || *width <= 0 || *height <= 0) return;
  const Rect f = window_->frame();
  auto screen = window_->screen();
  if (f.width < *width || f.height < *height || !screen) return;
  const Rect& v = screen->visibleFrame;
  const double x = std::min(v.maxX() - *width, f.minX());
  const double y = std::max(f.minY(), v.minY() + *height - f.height);
  window_->setFrame({x, y, f.width, f.height});
}

json Desktop::workspaceEntryOperation(const json& args) {
  BridgeArguments a(args);
  // With no argument, returns the current entry. One text argument naming a known entry switches
  // to it; anything else is a TypeError.
  if (a.size() == 0) return std::string(rawValue(menuBar().entry()));
  auto text = a.text(0);
  if (a.size() > 1 || !text) throw DesktopError(ErrorName::TypeError);
  auto entry = workspaceEntry(*text);
  if (!entry) throw DesktopError(ErrorName::TypeError);
  if (*entry != menuBar().entry()) {
    // Asking for the entry already in force succeeds even during a quit. A real switch is refused
    // while quitting or when the menu bar cannot select the entry.
    if (quitting_ || !menuBar().selectEntry(*entry)) {
      throw DesktopError(ErrorName::InvalidStateError);
    }
    // The policy change may have hidden the window.
    if (workspaceRequested_) presentWorkspace();
  }
  return std::string(rawValue(menuBar().entry()));
}

}  // namespace velmira

#include "platform/linux/gtk_desktop_window.h"

#include <gdk/gdkx.h>
// After GDK's: Xlib first.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "platform/linux/desktop_quirks.h"
#include "platform/linux/gtk_application_port.h"
#include "platform/linux/gtk_screens.h"
#include "platform/linux/webkit_view.h"
#include "platform/linux/x11_display.h"

namespace velmira::gtk {

namespace {

double overlap(const Rect& a, const Rect& b) {
  const double w = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
  const double h = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
  return w > 0 && h > 0 ? w * h : 0;
}

guint32 serverTime(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk && GDK_IS_X11_WINDOW(gdk)) return static_cast<guint32>(serverTimeOf(gdk));
  return GDK_CURRENT_TIME;
}

std::vector<GdkRectangle> pixelRects(const std::vector<Rect>& regions) {
  std::vector<GdkRectangle> rects;
  for (const Rect& r : regions) {
    // Outward to whole pixels, so a region's edge always takes its clicks.
    const int x0 = static_cast<int>(std::floor(r.x)), y0 = static_cast<int>(std::floor(r.y));
    const int x1 = static_cast<int>(std::ceil(r.x + r.width));
    const int y1 = static_cast<int>(std::ceil(r.y + r.height));
    if (x1 > x0 && y1 > y0) rects.push_back({x0, y0, x1 - x0, y1 - y0});
  }
  return rects;
}

// The bounding box of `rects`, clipped to a `width` x `height` page; empty when none is inside.
GdkRectangle boundingBox(const std::vector<GdkRectangle>& rects, int width, int height) {
  const GdkRectangle page{0, 0, width, height};
  GdkRectangle box{};
  bool any = false;
  for (const GdkRectangle& r : rects) {
    GdkRectangle inside;
    if (!gdk_rectangle_intersect(&r, &page, &inside)) continue;
    if (any)
      gdk_rectangle_union(&box, &inside, &box);
    else
      box = inside;
    any = true;
  }
  return box;
}

bool sameRects(const std::optional<std::vector<GdkRectangle>>& a,
               const std::optional<std::vector<GdkRectangle>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return std::equal(
      a->begin(), a->end(), b->begin(), b->end(),
      [](const GdkRectangle& l, const GdkRectangle& r) { return gdk_rectangle_equal(&l, &r); });
}

// Applies `rects` as a shape (none: the whole window).
void combine(GtkWidget* widget, const std::optional<std::vector<GdkRectangle>>& rects,
             void (*apply)(GtkWidget*, cairo_region_t*)) {
  if (!rects) {
    apply(widget, nullptr);
    return;
  }
  cairo_region_t* region = cairo_region_create();
  for (const GdkRectangle& r : *rects) {
    const cairo_rectangle_int_t c{r.x, r.y, r.width, r.height};
    cairo_region_union_rectangle(region, &c);
  }
  apply(widget, region);
  cairo_region_destroy(region);
}

// Set while a view draws into drawShownRows()'s surface, so that the draw goes to WebKit.
bool gDrawingShownRows = false;

// WebKit paints a software-rendered frame (its frames are stored bottom-up) into the view's clip
// rectangle mirrored about the view's middle row. A window that shows only part of the view
// clips it to those rows, so the paint lands outside them and the window stays empty. The view
// therefore draws into a surface that holds both the shown rows and their mirror image, clipped
// to those two bands, and the shown rows are copied from it; a view that is shown whole, or
// whose clip is its own mirror image, draws as usual.
gboolean drawShownRows(GtkWidget* view, cairo_t* cr, gpointer) {
  if (gDrawingShownRows) return FALSE;
  GdkRectangle shown;
  if (!gdk_cairo_get_clip_rectangle(cr, &shown)) return FALSE;
  const int height = gtk_widget_get_allocated_height(view);
  if (!quirks::paintMissesClip(shown, height)) return FALSE;
  const GdkRectangle mirror{shown.x, height - shown.y - shown.height, shown.width, shown.height};
  GdkRectangle band;
  gdk_rectangle_union(&shown, &mirror, &band);
  double scaleX = 1, scaleY = 1;
  cairo_surface_get_device_scale(cairo_get_target(cr), &scaleX, &scaleY);
  cairo_surface_t* surface = cairo_surface_create_similar_image(
      cairo_get_target(cr), CAIRO_FORMAT_ARGB32, static_cast<int>(std::ceil(band.width * scaleX)),
      static_cast<int>(std::ceil(band.height * scaleY)));
  cairo_surface_set_device_scale(surface, scaleX, scaleY);
  cairo_surface_set_device_offset(surface, -band.x * scaleX, -band.y * scaleY);
  cairo_t* inner = cairo_create(surface);
  // Only the two bands are painted (the surface's rows between them stay untouched pages).
  for (const GdkRectangle& r : {shown, mirror}) cairo_rectangle(inner, r.x, r.y, r.width, r.height);
  cairo_clip(inner);
  gDrawingShownRows = true;
  gtk_widget_draw(view, inner);
  gDrawingShownRows = false;
  cairo_destroy(inner);
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_paint(cr);
  cairo_surface_destroy(surface);
  return TRUE;
}

using quirks::kIconifyGraceMs;
using quirks::kPlaceGraceMs;

}  // namespace

GtkDesktopWindow::GtkDesktopWindow(const WindowSpec& spec, WindowDelegate& delegate,
                                   GtkApplicationPort& app)
    : delegate_(delegate), app_(app) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, spec.title.c_str());
  gtk_window_set_decorated(window_, FALSE);
  // A show leaves the keyboard where it is: the window takes the focus only once the card is
  // clicked (onPressed), and gives up the wish when it loses it. A window manager that prevents
  // focus stealing then also has no focus to deny, which would stack the window below the
  // focused one (mutter).
  gtk_window_set_accept_focus(window_, FALSE);
  // A transparent window needs an RGBA visual; GTK must not paint a theme background under the
  // page.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window_))))
    gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
  gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
  followsShapes_ = quirks::inputShapesFollowed(gtk_widget_get_screen(GTK_WIDGET(window_)));
  layout_ = gtk_layout_new(nullptr, nullptr);
  gtk_widget_set_app_paintable(layout_, TRUE);
  gtk_container_add(GTK_CONTAINER(window_), layout_);
  gtk_widget_show(layout_);
  // On every workspace, as the window follows the user between spaces.
  gtk_window_stick(window_);
  setFrame(spec.contentRect);

  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowState), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(onActiveChanged), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(onConfigure), this);
  g_signal_connect(window_, "unmap-event", G_CALLBACK(onUnmap), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(onMap), this);
  g_signal_connect_after(window_, "realize", G_CALLBACK(onRealize), this);
  g_signal_connect(window_, "map", G_CALLBACK(onMapping), this);
  g_signal_connect(gtk_widget_get_screen(GTK_WIDGET(window_)), "composited-changed",
                   G_CALLBACK(onCompositedChanged), this);
  // A click on the window takes the keyboard focus itself: not every window manager gives it on
  // a click, and without it the accelerators (Ctrl+W, Ctrl+Q) would reach nothing.
  press_ = gtk_gesture_multi_press_new(GTK_WIDGET(window_));
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(press_), 0);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(press_), GTK_PHASE_CAPTURE);
  g_signal_connect(press_, "pressed", G_CALLBACK(onPressed), this);
  app_.attachWindow(this);
}

GtkDesktopWindow::~GtkDesktopWindow() {
  app_.detachWindow(this);
  if (hideTimer_) g_source_remove(hideTimer_);
  if (placeTimer_) g_source_remove(placeTimer_);
  g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(GTK_WIDGET(window_)), this);
  g_signal_handlers_disconnect_by_data(press_, this);
  g_object_unref(press_);
  g_signal_handlers_disconnect_by_data(window_, this);
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_)))
    gdk_window_remove_filter(gdk, onXEvent, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
}

Rect GtkDesktopWindow::frame() const { return frame_; }

void GtkDesktopWindow::setFrame(const Rect& frame) {
  frame_ = frame;
  frameGdk_ = ScreenSpace::toGdk(frame);
  frameGdk_.width = std::max(frameGdk_.width, 1);
  frameGdk_.height = std::max(frameGdk_.height, 1);
  if (view_) gtk_widget_set_size_request(view_, frameGdk_.width, frameGdk_.height);
  // Forces the bounds out again: their place on the screen follows the frame.
  bounds_ = {};
  applyShapes();
}

void GtkDesktopWindow::applyBounds(const GdkRectangle& bounds) {
  if (gdk_rectangle_equal(&bounds, &bounds_)) return;
  bounds_ = bounds;
  gtk_window_move(window_, frameGdk_.x + bounds.x, frameGdk_.y + bounds.y);
  // A fixed size: tiling window managers float such a window instead of tiling it, so it keeps
  // covering the screen (or the page's surfaces).
  GdkGeometry hints{};
  hints.min_width = hints.max_width = bounds.width;
  hints.min_height = hints.max_height = bounds.height;
  // The position is the application's too: a window manager would otherwise place the window
  // anew at each map (mutter does), away from the page's surfaces.
  gtk_window_set_geometry_hints(
      window_, nullptr, &hints,
      static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE | GDK_HINT_USER_POS));
  hintPosition();
  gtk_window_set_default_size(window_, bounds.width, bounds.height);
  gtk_window_resize(window_, bounds.width, bounds.height);
  if (gtk_widget_get_mapped(GTK_WIDGET(window_))) checkPlace();
  // GTK applies a move of a hidden window only at its first map: later maps would put it back
  // where it was, away from the page's surfaces.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk && !gtk_widget_get_mapped(GTK_WIDGET(window_)))
    gdk_window_move_resize(gdk, frameGdk_.x + bounds.x, frameGdk_.y + bounds.y, bounds.width,
                           bounds.height);
}

void GtkDesktopWindow::hintPosition() {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
  // GDK marks the position as the user's but writes whatever its stack held into the hints' own
  // fields, at every change of GTK's hints: the position follows each such write (see onXEvent).
  Display* dpy = GDK_WINDOW_XDISPLAY(gdk);
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(dpy, GDK_WINDOW_XID(gdk), &hints, &supplied)) hints = {};
  const int x = frameGdk_.x + bounds_.x, y = frameGdk_.y + bounds_.y;
  if ((hints.flags & USPosition) && hints.x == x && hints.y == y) return;
  hints.flags |= USPosition;
  hints.x = x;
  hints.y = y;
  XSetWMNormalHints(dpy, GDK_WINDOW_XID(gdk), &hints);
}

void GtkDesktopWindow::checkPlace() {
  moveRetried_ = false;
  if (placeTimer_) g_source_remove(placeTimer_);
  placeTimer_ = g_timeout_add(kPlaceGraceMs, onPlaceTimer, this);
}

gboolean GtkDesktopWindow::onPlaceTimer(gpointer self) {
  auto* window = static_cast<GtkDesktopWindow*>(self);
  window->placeTimer_ = 0;
  // KWin takes a borderless window the size of the output for a fullscreen one and ignores its
  // move: when it shrinks back to the surfaces' box it stays where it was, away from them. It
  // also drops a move asked for while the window is iconified. The move is asked for once more
  // at the new size and after each show; sway, which ignores moves, is asked only once more.
  if (window->retryMove()) {
    window->placeTimer_ = g_timeout_add(kPlaceGraceMs, onPlaceTimer, window);
    return G_SOURCE_REMOVE;
  }
  window->placeView();
  window->applyShapes();
  return G_SOURCE_REMOVE;
}

bool GtkDesktopWindow::retryMove() {
  // Asked once for the current bounds, when the window has their size but not their place:
  // whenever that configure comes (mutter, like KWin, can keep the place of the screen-sized
  // window it first mapped).
  const int wantX = frameGdk_.x + bounds_.x, wantY = frameGdk_.y + bounds_.y;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk || !placed_ || moveRetried_ || !gtk_widget_get_mapped(GTK_WIDGET(window_)) ||
      placed_->width != bounds_.width || placed_->height != bounds_.height ||
      (placed_->x == wantX && placed_->y == wantY))
    return false;
  moveRetried_ = true;
  gdk_window_move(gdk, wantX, wantY);
  return true;
}

GdkPoint GtkDesktopWindow::viewOffset() const {
  const GdkPoint asked{bounds_.x, bounds_.y};
  if (!placed_ || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return asked;
  // Where the window really is: a window manager may place it elsewhere than asked (mutter keeps
  // a screen-sized window below its top bar), and the page then stays where its frame is...
  const GdkPoint offset{placed_->x - frameGdk_.x, placed_->y - frameGdk_.y};
  const GdkRectangle shown{offset.x, offset.y, placed_->width, placed_->height};
  const GdkRectangle surfaces =
      boundingBox(pixelRects(regions_), frameGdk_.width, frameGdk_.height);
  GdkRectangle inside;
  if (surfaces.width <= 0 || (gdk_rectangle_intersect(&shown, &surfaces, &inside) &&
                              gdk_rectangle_equal(&inside, &surfaces)))
    return offset;
  // ...unless that would leave the page's surfaces out of the window: sway centres every
  // floating window and ignores its moves, so there they are drawn where the window is.
  return asked;
}

void GtkDesktopWindow::placeView() {
  if (!view_) return;
  const GdkPoint offset = viewOffset();
  int x = 0, y = 0;
  gtk_container_child_get(GTK_CONTAINER(layout_), view_, "x", &x, "y", &y, nullptr);
  if (x != -offset.x || y != -offset.y)
    gtk_layout_move(GTK_LAYOUT(layout_), view_, -offset.x, -offset.y);
}

std::optional<Screen> GtkDesktopWindow::screen() const {
  std::optional<Screen> best;
  double bestArea = 0;
  for (const Screen& s : GtkScreens().screens()) {
    const double area = overlap(frame_, s.frame);
    if (area > bestArea) {
      bestArea = area;
      best = s;
    }
  }
  return best;
}

bool GtkDesktopWindow::isVisible() const {
  return gtk_widget_get_mapped(GTK_WIDGET(window_)) && !iconified_ && !awaitingPresent_;
}

bool GtkDesktopWindow::canIconify() const {
  return quirks::iconifyHides(gtk_widget_get_screen(GTK_WIDGET(window_)));
}

void GtkDesktopWindow::applyEntry() {
  const bool entry = app_.hasTaskbarEntry();
  gtk_window_set_skip_taskbar_hint(window_, !entry);
  gtk_window_set_skip_pager_hint(window_, !entry);
  const bool mapped = gtk_widget_get_mapped(GTK_WIDGET(window_));
  if (entry && !mapped && canIconify()) {
    // A hidden window with a taskbar entry is a mapped, iconified one.
    iconifyHidden();
  } else if (!entry && mapped && iconified_ && expectedDeiconify_ == 0) {
    // Hidden for good only when no one is bringing it back: a window being presented stays.
    gtk_widget_hide(GTK_WIDGET(window_));
  }
}

void GtkDesktopWindow::orderOut() {
  awaitingPresent_ = false;
  raisePending_ = false;
  if (app_.hasTaskbarEntry() && canIconify()) {
    if (!gtk_widget_get_mapped(GTK_WIDGET(window_)) || !iconified_) iconifyHidden();
    return;
  }
  gtk_widget_hide(GTK_WIDGET(window_));
  iconified_ = false;
}

void GtkDesktopWindow::iconifyHidden() {
  ++expectedIconify_;
  gtk_window_iconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  if (hideTimer_) g_source_remove(hideTimer_);
  hideTimer_ = g_timeout_add(kIconifyGraceMs, onHideTimer, this);
}

gboolean GtkDesktopWindow::onHideTimer(gpointer self) {
  auto* window = static_cast<GtkDesktopWindow*>(self);
  window->hideTimer_ = 0;
  // The window manager ignored the iconify request: a window left on the screen is no hide.
  if (!window->iconified_) {
    window->expectedIconify_ = 0;
    gtk_widget_hide(GTK_WIDGET(window->window_));
  }
  return G_SOURCE_REMOVE;
}

void GtkDesktopWindow::makeKeyAndOrderFront() {
  awaitingPresent_ = false;
  if (hideTimer_) {
    g_source_remove(hideTimer_);
    hideTimer_ = 0;
    expectedIconify_ = 0;
  }
  if (iconified_) {
    ++expectedDeiconify_;
    // mutter de-iconifies only for an activation: there the window is withdrawn and mapped
    // anew below, as a hidden one is, and GDK maps it in the normal state.
    if (quirks::deiconifiesOnlyForActivation(gtk_widget_get_screen(GTK_WIDGET(window_))))
      gtk_widget_hide(GTK_WIDGET(window_));
    gtk_window_deiconify(window_);
  }
  raisePending_ = true;
  // The show is the user's latest action (a second start, the status item's menu): a window
  // manager places a window with an older time below the one the user is in.
  gtk_widget_realize(GTK_WIDGET(window_));
  markUserTime();
  gtk_widget_show(GTK_WIDGET(window_));
  // Again at every show, once the window is no longer iconified (not every window manager
  // takes the request from a minimized window): a window manager may have put the hidden
  // window on one desktop, and presenting a window of another desktop switches to it.
  gtk_window_stick(window_);
  // Raised, not focused: the user's window keeps the keyboard until the card is clicked. A
  // window being mapped or de-iconified is raised once the window manager has shown it.
  if (gtk_widget_get_mapped(GTK_WIDGET(window_)) && !iconified_) raiseWithoutFocus();
  if (!sheets_.empty() && sheets_.back().second)
    gtk_window_present_with_time(sheets_.back().second, serverTime(window_));
}

void GtkDesktopWindow::markUserTime() {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk && GDK_IS_X11_WINDOW(gdk)) gdk_x11_window_set_user_time(gdk, serverTime(window_));
}

void GtkDesktopWindow::raiseWithoutFocus() {
  raisePending_ = false;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk) return;
  if (!GDK_IS_X11_WINDOW(gdk)) {
    gdk_window_raise(gdk);
    return;
  }
  // A window manager that prevents focus stealing follows a raise only from the window the user
  // used last (mutter).
  markUserTime();
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
  if (!gdk_x11_screen_supports_net_wm_hint(screen,
                                           gdk_atom_intern_static_string("_NET_RESTACK_WINDOW"))) {
    gdk_window_raise(gdk);
    return;
  }
  // As a pager asks: such a restack is followed whatever the focus (KWin, Openbox).
  Display* dpy = GDK_WINDOW_XDISPLAY(gdk);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = GDK_WINDOW_XID(gdk);
  event.xclient.message_type =
      gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(gdk), "_NET_RESTACK_WINDOW");
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // source: a pager
  event.xclient.data.l[1] = None;
  event.xclient.data.l[2] = Above;
  XSendEvent(dpy, GDK_ROOT_WINDOW(), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
}

void GtkDesktopWindow::setIgnoresMouseEvents(bool ignore) {
  ignoresMouse_ = ignore;
  applyShapes();
}

void GtkDesktopWindow::setPageRegions(const std::vector<Rect>& regions, bool takesAllClicks) {
  shaped_ = true;
  regions_ = regions;
  takesAllClicks_ = takesAllClicks;
  applyShapes();
}

void GtkDesktopWindow::applyShapes() {
  GtkWidget* widget = GTK_WIDGET(window_);
  const std::vector<GdkRectangle> surfaces = pixelRects(regions_);
  // Not every compositor applies an X input shape (wlroots never does, mutter only at the map),
  // so while only the page's surfaces take clicks the window covers no more than their box.
  GdkRectangle bounds{0, 0, frameGdk_.width, frameGdk_.height};
  const std::optional<Screen> screen = sheets_.empty() ? std::nullopt : this->screen();
  if (screen) {
    // A sheet is modal: the window takes every click on its screen, also beside a frame that a
    // drag moved partly off it.
    const GdkRectangle visible = ScreenSpace::toGdk(screen->visibleFrame);
    bounds = {visible.x - frameGdk_.x, visible.y - frameGdk_.y, visible.width, visible.height};
  } else if (shaped_ && !takesAllClicks_) {
    const GdkRectangle box = boundingBox(surfaces, frameGdk_.width, frameGdk_.height);
    if (box.width > 0 && box.height > 0) bounds = box;
  }
  applyBounds(bounds);
  // The shapes are in the window's pixels: the page's surfaces, less where the page begins.
  const GdkPoint offset = viewOffset();
  auto local = [&] {
    std::vector<GdkRectangle> rects = surfaces;
    for (GdkRectangle& r : rects) {
      r.x -= offset.x;
      r.y -= offset.y;
    }
    return rects;
  };
  // With the page's regions known the input shape is their union, so the window needs the
  // pointer's position for nothing; without them, the pointer rule's answer stands. A sheet is
  // modal: the window takes every click from its start, not at the shell's next look.
  std::optional<std::vector<GdkRectangle>> input;
  if (shaped_ ? !takesAllClicks_ && sheets_.empty() : ignoresMouse_)
    input = shaped_ ? local() : std::vector<GdkRectangle>{};
  // A shape the compositor keeps from an earlier map would drop clicks on the page's surfaces.
  if (shaped_ && input && !followsShapes_) input.reset();
  // Without a compositor nothing can be transparent: the window shows only the page's surfaces.
  std::optional<std::vector<GdkRectangle>> visible;
  if (!regions_.empty() && !quirks::drawsTransparency(gtk_widget_get_screen(widget)))
    visible = local();
  // Called at every change of the page's regions and the window's place: only changes reach
  // the server.
  if (!sameRects(input, input_)) {
    input_ = input;
    combine(widget, input_, gtk_widget_input_shape_combine_region);
  }
  if (!sameRects(visible, visibleShape_)) {
    visibleShape_ = visible;
    combine(widget, visibleShape_, gtk_widget_shape_combine_region);
  }
}

void GtkDesktopWindow::onCompositedChanged(GdkScreen*, gpointer self) {
  static_cast<GtkDesktopWindow*>(self)->applyShapes();
}

Point GtkDesktopWindow::pointerLocation() const {
  // Asks the server where the pointer is relative to the window, without waiting for events.
  double x = 0, y = 0;
  if (!pointerPosition(gtk_widget_get_window(GTK_WIDGET(window_)), x, y)) return {};
  // In the page's frame, which the window may cover only part of.
  const GdkPoint offset = viewOffset();
  return {x + offset.x, frameGdk_.height - (y + offset.y)};
}

void GtkDesktopWindow::setContentView(WebView& view) {
  auto& web = dynamic_cast<WebKitView&>(view);
  if (view_) {
    g_signal_handlers_disconnect_by_func(view_, reinterpret_cast<gpointer>(drawShownRows), nullptr);
    gtk_container_remove(GTK_CONTAINER(layout_), view_);
  }
  view_ = web.widget();
  // The window shows only part of the page while clicks pass around its surfaces.
  g_signal_connect(view_, "draw", G_CALLBACK(drawShownRows), nullptr);
  // The page keeps the frame's size wherever the window's bounds are.
  gtk_widget_set_size_request(view_, frameGdk_.width, frameGdk_.height);
  const GdkPoint offset = viewOffset();
  gtk_layout_put(GTK_LAYOUT(layout_), view_, -offset.x, -offset.y);
  gtk_widget_show(view_);
}

void GtkDesktopWindow::beginSheet(const void* token, GtkWindow* dialog) {
  sheets_.emplace_back(token, dialog);
  if (dialog) {
    gtk_window_set_transient_for(dialog, window_);
    gtk_window_set_modal(dialog, TRUE);
  }
  applyShapes();
}

void GtkDesktopWindow::endSheet(const void* token) {
  std::erase_if(sheets_, [token](const auto& sheet) { return sheet.first == token; });
  applyShapes();
}

gboolean GtkDesktopWindow::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  return !static_cast<GtkDesktopWindow*>(self)->delegate_.windowShouldClose();
}

gboolean GtkDesktopWindow::onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* window = static_cast<GtkDesktopWindow*>(self);
  if (!(event->changed_mask & GDK_WINDOW_STATE_ICONIFIED)) return FALSE;
  const bool iconified = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  if (iconified == window->iconified_) return FALSE;
  window->iconified_ = iconified;
  if (!iconified) window->checkPlace();
  if (!iconified && window->raisePending_) window->raiseWithoutFocus();
  int& expected = iconified ? window->expectedIconify_ : window->expectedDeiconify_;
  if (expected > 0) {
    --expected;
  } else if (iconified) {
    window->app_.userIconified();
  } else {
    // De-iconified from the taskbar: a reopen. The window counts as hidden until the
    // application presents it, as a hidden window being reopened does.
    window->awaitingPresent_ = true;
    window->app_.userDeiconified();
  }
  return FALSE;
}

void GtkDesktopWindow::onActiveChanged(GObject*, GParamSpec*, gpointer self) {
  auto* window = static_cast<GtkDesktopWindow*>(self);
  const bool active = gtk_window_is_active(window->window_);
  if (window->wasActive_ && !active) {
    window->acceptFocus(false);
    window->delegate_.windowDidResignKey();
  }
  window->wasActive_ = active;
}

void GtkDesktopWindow::onPressed(GtkGestureMultiPress*, int, double, double, gpointer self) {
  auto* window = static_cast<GtkDesktopWindow*>(self);
  // The press's own time: the window manager then sees a focus the user asked for just now.
  if (!gtk_window_is_active(window->window_)) {
    window->acceptFocus(true);
    const guint32 time = gtk_get_current_event_time();
    gtk_window_present_with_time(window->window_, time);
    // A window manager that tried to focus the window on the press, before it accepted the
    // focus, ignores the activation as one it already made (KWin): the window takes the focus
    // the press gives it itself.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window->window_));
    if (gdk && GDK_IS_X11_WINDOW(gdk)) {
      GdkDisplay* display = gdk_window_get_display(gdk);
      gdk_x11_display_error_trap_push(display);  // a window unmapped meanwhile refuses it
      XSetInputFocus(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), RevertToParent, time);
      gdk_x11_display_error_trap_pop_ignored(display);
    }
  }
}

gboolean GtkDesktopWindow::onMap(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<GtkDesktopWindow*>(self);
  window->checkPlace();
  if (window->raisePending_ && !window->iconified_) window->raiseWithoutFocus();
  return FALSE;
}

void GtkDesktopWindow::onRealize(GtkWidget* widget, gpointer self) {
  gdk_window_add_filter(gtk_widget_get_window(widget), onXEvent, self);
  static_cast<GtkDesktopWindow*>(self)->acceptFocus(false);
}

void GtkDesktopWindow::acceptFocus(bool accept) {
  gtk_window_set_accept_focus(window_, accept);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
  // GDK offers every window the focus protocol, which makes it one to focus whatever its hints
  // say (mutter): the protocol follows the hints.
  Display* dpy = GDK_WINDOW_XDISPLAY(gdk);
  Atom* protocols = nullptr;
  int count = 0;
  if (!XGetWMProtocols(dpy, GDK_WINDOW_XID(gdk), &protocols, &count)) return;
  const Atom takeFocus =
      gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(gdk), "WM_TAKE_FOCUS");
  std::vector<Atom> kept;
  for (int i = 0; i < count; ++i)
    if (protocols[i] != takeFocus) kept.push_back(protocols[i]);
  XFree(protocols);
  if (accept) kept.push_back(takeFocus);
  XSetWMProtocols(dpy, GDK_WINDOW_XID(gdk), kept.data(), static_cast<int>(kept.size()));
}

void GtkDesktopWindow::onMapping(GtkWidget*, gpointer self) {
  // Right behind the map request, before the window manager reads the hints.
  static_cast<GtkDesktopWindow*>(self)->hintPosition();
}

GdkFilterReturn GtkDesktopWindow::onXEvent(GdkXEvent* native, GdkEvent*, gpointer self) {
  const auto* event = static_cast<const XEvent*>(native);
  if (event->type == PropertyNotify && event->xproperty.atom == XA_WM_NORMAL_HINTS &&
      event->xproperty.state == PropertyNewValue)
    static_cast<GtkDesktopWindow*>(self)->hintPosition();
  return GDK_FILTER_CONTINUE;
}

gboolean GtkDesktopWindow::onUnmap(GtkWidget*, GdkEvent*, gpointer self) {
  // The next map places the window anew; until its configure the requested bounds stand.
  static_cast<GtkDesktopWindow*>(self)->placed_.reset();
  return FALSE;
}

gboolean GtkDesktopWindow::onConfigure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* window = static_cast<GtkDesktopWindow*>(self);
  // The page's frame stays where it was asked for even where the window manager put the window
  // elsewhere (mutter keeps a screen-sized one below its top bar): the page is then offset
  // inside the window, so the card never jumps between the window's bounds.
  window->placed_ = GdkRectangle{event->x, event->y, event->width, event->height};
  window->retryMove();
  // The page moves inside the window as the window moves on the screen, so it stays in place.
  window->placeView();
  window->applyShapes();
  return FALSE;
}

}  // namespace velmira::gtk

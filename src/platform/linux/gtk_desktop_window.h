// The workspace window on GTK 3 (X11): undecorated, RGBA-transparent, on every workspace.
// While the page takes clicks only on its surfaces, the X window covers just their bounding box
// (the page stays at its full size, offset inside it), so clicks elsewhere reach the windows
// below even where the compositor ignores input shapes; inside the box the input shape is the
// surfaces' union; the page's view draws the part the box shows through a surface of its own
// (WebKit paints a partly shown software-rendered view elsewhere). Frames are in the
// application's screen coordinates (y up), converted by ScreenSpace; frame() is always the
// page's frame, not the box.
#pragma once

#include <gtk/gtk.h>

#include <vector>

#include "platform/window.h"

namespace velmira::gtk {

class GtkApplicationPort;

class GtkDesktopWindow final : public Window {
 public:
  GtkDesktopWindow(const WindowSpec& spec, WindowDelegate& delegate, GtkApplicationPort& app);
  ~GtkDesktopWindow() override;
  GtkDesktopWindow(const GtkDesktopWindow&) = delete;
  GtkDesktopWindow& operator=(const GtkDesktopWindow&) = delete;

  Rect frame() const override;
  void setFrame(const Rect& frame) override;
  std::optional<Screen> screen() const override;
  bool isVisible() const override;
  bool hasSheet() const override { return !sheets_.empty(); }
  void orderOut() override;
  void makeKeyAndOrderFront() override;
  void setIgnoresMouseEvents(bool ignore) override;
  void setPageRegions(const std::vector<Rect>& regions, bool takesAllClicks) override;
  // Its bounds and input shape follow the regions on any X server: the pointer is not needed.
  bool appliesPageRegions() const override { return true; }
  Point pointerLocation() const override;
  void setContentView(WebView& view) override;

  GtkWindow* gtkWindow() const { return window_; }
  // Dialogs attached to the window (alerts and panels shown as sheets), named by `token`;
  // `dialog` is the GTK window to bring forward with the workspace, when there is one (a
  // native file chooser has none).
  void beginSheet(const void* token, GtkWindow* dialog);
  void endSheet(const void* token);
  // The taskbar entry follows the application's policy; the application calls this on a change.
  void applyEntry();

 private:
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void onActiveChanged(GObject*, GParamSpec*, gpointer self);
  static gboolean onConfigure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static void onPressed(GtkGestureMultiPress*, int, double, double, gpointer self);
  static void onCompositedChanged(GdkScreen*, gpointer self);
  static gboolean onHideTimer(gpointer self);
  static gboolean onUnmap(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onPlaceTimer(gpointer self);
  static gboolean onMap(GtkWidget*, GdkEvent*, gpointer self);
  static void onRealize(GtkWidget*, gpointer self);
  static void onMapping(GtkWidget*, gpointer self);
  static GdkFilterReturn onXEvent(GdkXEvent* native, GdkEvent*, gpointer self);
  // Writes the requested position into the window's size hints.
  void hintPosition();
  // Checks, once the window manager had time, that the window is where it was asked for.
  void checkPlace();
  void iconifyHidden();
  // Brings the shown window above the others without taking the keyboard focus.
  void raiseWithoutFocus();
  // Stamps the window with the server's time as the user's last action in it.
  void markUserTime();
  // Whether the window manager may give the window the keyboard focus.
  void acceptFocus(bool accept);
  bool canIconify() const;
  // Sets the window's bounds, and the input and visible shapes inside them, from the page's
  // regions, the pointer rule and the compositing state.
  void applyShapes();
  // The window's requested bounds in page pixels (y down, from the page's top left).
  void applyBounds(const GdkRectangle& bounds);
  // Places the page so that its top left stays at the frame's top left on the screen, wherever
  // the window itself is.
  void placeView();
  // Asks the window manager once more for the bounds' place when the window has their size
  // elsewhere; true when it asked.
  bool retryMove();
  // The window's top left in page pixels.
  GdkPoint viewOffset() const;

  WindowDelegate& delegate_;
  GtkApplicationPort& app_;
  GtkWindow* window_ = nullptr;
  // Holds the page at its full size at any offset (a GtkLayout asks no size of its own).
  GtkWidget* layout_ = nullptr;
  GtkWidget* view_ = nullptr;
  // Sees each press before the page does (capture phase) and lets it through.
  GtkGesture* press_ = nullptr;
  // The page's frame; the window's bounds are `bounds_` inside it.
  Rect frame_;
  GdkRectangle frameGdk_{};
  GdkRectangle bounds_{};
  // Where the window manager put the window (GDK screen pixels), from its last configure.
  std::optional<GdkRectangle> placed_;
  // Places the page after a change of bounds that brought no configure (a move the window
  // manager ignored).
  guint placeTimer_ = 0;
  // Whether the move to the current bounds was asked for again (see onPlaceTimer).
  bool moveRetried_ = false;
  bool iconified_ = false;
  // Iconify state changes this object asked for, so they are not taken for the user's.
  int expectedIconify_ = 0;
  int expectedDeiconify_ = 0;
  bool ignoresMouse_ = false;
  // The page's regions, once it reported any; the input shape is their union unless the window
  // takes every click.
  bool shaped_ = false;
  std::vector<Rect> regions_;
  bool takesAllClicks_ = true;
  // Whether the compositor applies an input shape given while the window is mapped.
  bool followsShapes_ = true;
  // The shapes as applied (none: the whole window).
  std::optional<std::vector<GdkRectangle>> input_;
  std::optional<std::vector<GdkRectangle>> visibleShape_;
  // A hide by iconifying that the window manager has not carried out yet.
  guint hideTimer_ = 0;
  bool awaitingPresent_ = false;
  // A show asked for the raise, which waits until the window manager has shown the window.
  bool raisePending_ = false;
  bool wasActive_ = false;
  std::vector<std::pair<const void*, GtkWindow*>> sheets_;
};

}  // namespace velmira::gtk

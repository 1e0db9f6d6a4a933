// Where desktops behave differently from what the window asks, and what the workspace window
// (gtk_desktop_window.cpp) does about it: one block per workaround, with its trigger, the
// desktops it concerns, the test that holds it and when it can go. A change to one desktop's
// behaviour starts here.
#pragma once

#include <gdk/gdk.h>

namespace velmira::gtk::quirks {

// Input shapes under XWayland.
// Trigger: the X server is XWayland (its XWAYLAND extension, or on older servers outputs
// named "XWAYLAND…").
// Desktops: sway and other wlroots compositors never apply an X input shape; mutter (GNOME)
// keeps only the one it found at the window's map; KWin on Wayland likewise.
// Workaround: while clicks pass around the page's surfaces the window's bounds shrink to their
// box (on every desktop), and no input shape is given here: one kept from an earlier map would
// drop clicks on the surfaces.
// Held by: gnome_shell_test, sway_test, kwin_test (ClicksFollowTheCard…,
// ACardMovedWhileHidden…).
// Can go: when these compositors apply an input shape changed on a mapped XWayland window.
bool inputShapesFollowed(GdkScreen* screen);

// Iconifying as a hide.
// Trigger: the window manager does not list _NET_WM_STATE_HIDDEN, or names itself
// "wlroots wm".
// Desktops: window managers without iconify (none at all, some tiling ones); wlroots marks a
// window it does not focus as minimised and keeps showing it (sway).
// Workaround: the window is unmapped instead of iconified there.
// Held by: sway_test (SwayTiling.TheWorkspaceFloatsOverTheOutputAndHides),
// gtk_desktop_window_test.
// Can go: for wlroots, when its XWayland stops reporting focus loss as minimising.
bool iconifyHides(GdkScreen* screen);

// Window managers that list iconify and ignore the request.
// Trigger: no iconified state within kIconifyGraceMs of the request.
// Desktops: i3 and other tiling X11 window managers.
// Workaround: the hide falls back to unmapping the window.
// Held by: x11_test (X11IgnoredIconify.AHideTheWindowManagerIgnoresUnmapsTheWindow).
// Can go: never; the grace is how long such a manager may take.
inline constexpr guint kIconifyGraceMs = 500;

// Moves that the window manager drops or never carries out.
// Trigger: no configure at the asked place within kPlaceGraceMs of a change of bounds.
// Desktops: KWin takes a borderless screen-sized window for a fullscreen one and ignores its
// move back to the card, and drops a move asked for while the window is iconified; mutter can
// keep the place of the screen-sized window it first mapped; sway centres every floating
// window and ignores moves (asked only once more; the page is then drawn where the window is).
// Workaround: the move is asked for once more at the new size and after each show; the page
// is placed for where the window is.
// Held by: kwin_test (EveryShowPutsTheWindowAtTheCardAndTheHintsSayWhere), sway_test,
// gnome_shell_test.
// Can go: when KWin and mutter follow a move of a mapped override-free window at once.
inline constexpr guint kPlaceGraceMs = 150;

// No compositing manager.
// Trigger: the screen is not composited.
// Desktops: X11 without a compositing manager (plain window managers, none at all).
// Workaround: nothing can be transparent, so the window's visible shape is the page's
// surfaces: it shows, and takes clicks, only there.
// Held by: x11_test (X11WithoutCompositor.*).
// Can go: never; it is what such a screen can do.
bool drawsTransparency(GdkScreen* screen);

// Focus-stealing prevention and stacking (unconditional, in the window's code).
// Desktops: mutter stacks a shown window that has no focus to take below the focused one,
// raises only for the window used last, de-iconifies only for an activation and focuses any
// window offering WM_TAKE_FOCUS; KWin ignores an activation it made already on the press.
// Workaround: the window accepts no focus until the card is clicked (and offers WM_TAKE_FOCUS
// only then), stamps the user's time before a show and a raise, raises through
// _NET_RESTACK_WINDOW as a pager where listed (KWin, Openbox), remaps an iconified window to
// show it, and takes the press's focus itself (XSetInputFocus).
// Held by: gnome_shell_test (EveryShowIsAboveTheFocusedWindowWhichKeepsTheKeyboard),
// desktop_bundle_test (AClickOnTheCardTakesTheKeyboardFocus).
// Can go: each part when its window manager follows the plain request.

// De-iconify only for an activation (mutter): a shown iconified window would take the focus.
// Trigger: a show of an iconified window (a hide with a taskbar entry) under mutter.
// Workaround: the window is withdrawn and mapped anew, in the normal state. Elsewhere a plain
// de-iconify request serves: a remap there races the window manager's late state changes of the
// iconify, which can leave a window shown soon after its hide iconified again.
// Held by: gnome_shell_test (EveryShowIsAboveTheFocusedWindowWhichKeepsTheKeyboard),
// linux_tests (GtkDesktopWindowManaged.AShowSoonAfterAHideStaysShown, under openbox).
// Can go: when mutter de-iconifies on a plain request.
bool deiconifiesOnlyForActivation(GdkScreen* screen);

// WebKit's mirrored software frames.
// Trigger: a view drawn with a clip that is not its own mirror image (the window shows only
// part of the page), with WebKit rendering in software.
// Desktops: any, without a GPU (virtual machines, remote sessions).
// Workaround: WebKit paints a software frame (stored bottom-up) into the clip mirrored about
// the view's middle row; the view draws into a surface that holds both bands and the shown
// rows are copied from it (drawShownRows).
// Held by: the compositor tests' TheCardIsDrawnThrough… cases, on the software renderer.
// Can go: when WebKitGTK paints a partly shown software frame where it is shown.
inline bool paintMissesClip(const GdkRectangle& shown, int viewHeight) {
  const int mirrorY = viewHeight - shown.y - shown.height;
  return mirrorY != shown.y;
}

}  // namespace velmira::gtk::quirks

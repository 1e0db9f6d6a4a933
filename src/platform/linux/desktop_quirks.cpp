#include "platform/linux/desktop_quirks.h"

#include <gdk/gdkx.h>

#include <string_view>

namespace velmira::gtk::quirks {

bool inputShapesFollowed(GdkScreen* screen) {
  if (!GDK_IS_X11_SCREEN(screen)) return false;
  int opcode = 0, event = 0, error = 0;
  if (XQueryExtension(GDK_SCREEN_XDISPLAY(screen), "XWAYLAND", &opcode, &event, &error))
    return false;
  // Older XWayland lacks the extension but names its outputs so.
  GdkDisplay* display = gdk_screen_get_display(screen);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    const char* model = gdk_monitor_get_model(gdk_display_get_monitor(display, i));
    if (model && g_str_has_prefix(model, "XWAYLAND")) return false;
  }
  return true;
}

bool iconifyHides(GdkScreen* screen) {
  if (!GDK_IS_X11_SCREEN(screen) ||
      !gdk_x11_screen_supports_net_wm_hint(screen,
                                           gdk_atom_intern_static_string("_NET_WM_STATE_HIDDEN")))
    return false;
  const char* manager = gdk_x11_screen_get_window_manager_name(screen);
  return !manager || std::string_view(manager) != "wlroots wm";
}

bool deiconifiesOnlyForActivation(GdkScreen* screen) {
  if (!GDK_IS_X11_SCREEN(screen)) return false;
  const char* manager = gdk_x11_screen_get_window_manager_name(screen);
  if (!manager) return false;
  const std::string_view name(manager);
  return name == "GNOME Shell" || name.starts_with("Mutter");
}

bool drawsTransparency(GdkScreen* screen) { return gdk_screen_is_composited(screen); }

}  // namespace velmira::gtk::quirks

/*
 * Turns the application's menus into GTK menu widgets and Ctrl accelerators, and sends editing
 * actions to whatever has the focus. Each runnable item or accelerator carries a heap Binding with
 * the item and a copy of the runner. GLib deletes it through freeBinding when the signal or
 * closure goes away, so the item outlives every GTK object that can fire it. Building and
 * accelerators recurse through submenus. menuSignature yields a text to compare for changes.
 * performEditing tries a GtkEditable first, then a WebKit view.
 */
#include "platform/linux/gtk_menus.h"

#include <webkit2/webkit2.h>

namespace velmira::gtk {

namespace {

// What one GTK item or accelerator keeps of the item it stands for.
struct Binding {
  // Shared ownership keeps the item alive even after the application replaces its menu, for as
  // long as the GTK item or accelerator holding this Binding exists.
  std::shared_ptr<MenuItem> item;
  MenuRunner run;
};

// Destroy notify for every connection and closure made here: deletes the Binding it was given
// exactly when GLib drops it.
void freeBinding(gpointer data, GClosure*) { delete static_cast<Binding*>(data); }

void activated(GtkMenuItem*, gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  binding->run(*binding->item);
}

// Returning TRUE tells GTK the key press was handled.
gboolean accelerated(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  binding->run(*binding->item);
  return TRUE;
}

}  // namespace

GtkMenu* buildGtkMenu(const Menu& menu, MenuRunner run) {
  GtkWidget* gtkMenu = gtk_menu_new();
  // Sinks the floating reference so the caller owns one; appendMenuItems drops it right after
  // attaching a submenu to its item.
  g_object_ref_sink(gtkMenu);
  appendMenuItems(GTK_MENU(gtkMenu), menu, std::move(run));
  return GTK_MENU(gtkMenu);
}

void appendMenuItems(GtkMenu* gtkMenu, const Menu& menu, MenuRunner run) {
  for (const auto& item : menu.items) {
    // Null entries are skipped here, in menuSignature and in addAccelerators alike.
    if (!item) continue;
    GtkWidget* widget = nullptr;
    if (item->separator) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(item->title.c_str());
      gtk_widget_set_sensitive(widget, item->enabled);
      // An item with a submenu gets no activate handler; only leaf items run.
      if (item->submenu) {
        GtkMenu* sub = buildGtkMenu(*item->submenu, run);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), GTK_WIDGET(sub));
        g_object_unref(sub);
      } else {
        g_signal_connect_data(widget, "activate", G_CALLBACK(activated), new Binding{item, run},
                              freeBinding, GConnectFlags(0));
      }
    }
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(gtkMenu), widget);
  }
}

std::string menuSignature(const Menu& menu) {
  std::string signature;
  for (const auto& item : menu.items) {
    if (!item) continue;
    // Separator gives "-", enabled "+title", disabled "~title", a submenu adds its signature in
    // brackets, and each item ends in a newline. For example, an enabled "Quit" followed by a
    // separator gives "+Quit\n-\n".
    signature += item->separator ? "-" : (item->enabled ? "+" : "~") + item->title;
    if (item->submenu) signature += "[" + menuSignature(*item->submenu) + "]";
    signature += '\n';
  }
  return signature;
}

void addAccelerators(GtkAccelGroup* group, const Menu& menu, MenuRunner run) {
  for (const auto& item : menu.items) {
    if (!item) continue;
    if (item->submenu) addAccelerators(group, *item->submenu, run);
    // Only one-byte key equivalents are bound; a multi-byte UTF-8 character has size above one and
    // is skipped. The byte is taken as a code point, so "q" becomes Ctrl+q.
    if (item->keyEquivalent.size() != 1) continue;
    const guint key = gdk_unicode_to_keyval(static_cast<unsigned char>(item->keyEquivalent[0]));
    GClosure* closure =
        g_cclosure_new(G_CALLBACK(accelerated), new Binding{item, run}, freeBinding);
    gtk_accel_group_connect(group, key, GDK_CONTROL_MASK, GtkAccelFlags(0), closure);
  }
}

bool performEditing(GtkWindow* window, StandardAction action) {
  GtkWidget* focus = window ? gtk_window_get_focus(window) : nullptr;
  // With no focused widget, falls back to the window's child, or to the first child of a layout
  // holding the page.
  if (!focus) {
    // The web view is the window's only content, or a layout's that holds it.
    focus = window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
    if (focus && GTK_IS_LAYOUT(focus)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(focus));
      focus = children ? GTK_WIDGET(children->data) : nullptr;
      g_list_free(children);
    }
  }
  // An editable has no undo here, so undo on it returns false.
  if (focus && GTK_IS_EDITABLE(focus)) {
    auto* editable = GTK_EDITABLE(focus);
    switch (action) {
      case StandardAction::cut:
        gtk_editable_cut_clipboard(editable);
        return true;
      case StandardAction::copy:
        gtk_editable_copy_clipboard(editable);
        return true;
      case StandardAction::paste:
        gtk_editable_paste_clipboard(editable);
        return true;
      case StandardAction::selectAll:
        gtk_editable_select_region(editable, 0, -1);
        return true;
      default:
        return false;
    }
  }
  // Focus on anything other than an editable or a web view leaves the action untaken.
  if (!focus || !WEBKIT_IS_WEB_VIEW(focus)) return false;
  const char* command = nullptr;
  switch (action) {
    case StandardAction::undo:
      command = WEBKIT_EDITING_COMMAND_UNDO;
      break;
    case StandardAction::cut:
      command = WEBKIT_EDITING_COMMAND_CUT;
      break;
    case StandardAction::copy:
      command = WEBKIT_EDITING_COMMAND_COPY;
      break;
    case StandardAction::paste:
      command = WEBKIT_EDITING_COMMAND_PASTE;
      break;
    case StandardAction::selectAll:
      command = WEBKIT_EDITING_COMMAND_SELECT_ALL;
      break;
    default:
      return false;
  }
  webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), command);
  return true;
}

}  // namespace velmira::gtk

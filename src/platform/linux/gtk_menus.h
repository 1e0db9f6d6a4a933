// Menus on GTK: the application's menus become GtkMenus (status item) and accelerators (the
// main menu, which has no menu bar of its own on a borderless desktop window).
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/menu.h"

namespace velmira::gtk {

// Runs a menu item: its own action, or the standard action it names.
using MenuRunner = std::function<void(const MenuItem&)>;

// A new GtkMenu (floating reference sunk, caller owns one reference) for `menu`. Titles are plain
// labels, never mnemonics or markup.
GtkMenu* buildGtkMenu(const Menu& menu, MenuRunner run);
// Appends the items of `menu` to `gtkMenu`.
void appendMenuItems(GtkMenu* gtkMenu, const Menu& menu, MenuRunner run);

// A text that changes whenever anything shown of `menu` changes.
std::string menuSignature(const Menu& menu);

// Adds Ctrl+<key> accelerators for every item of `menu` (and its submenus) with a key
// equivalent to `group`.
void addAccelerators(GtkAccelGroup* group, const Menu& menu, MenuRunner run);

// Performs an editing action in the focused web view of `window`; false when nothing took it.
bool performEditing(GtkWindow* window, StandardAction action);

}  // namespace velmira::gtk

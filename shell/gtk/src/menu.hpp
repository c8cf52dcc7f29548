// Internal to the GTK backend: menus as GTK widgets.
#pragma once

#include "gtk_backend.hpp"

namespace vonu::shell::gtk {

// Appends widgets for the entries: submenus open menus of their own, check items show their
// state, and a chosen item's id goes to `activated`. With an accelerator group the items'
// shortcuts act through it; without one they are only shown.
void fill_menu_shell(GtkMenuShell* shell, const std::vector<MenuEntry>& entries,
                     const std::shared_ptr<MenuActivated>& activated, GtkAccelGroup* accelerators);

// A new, shown GtkMenu (floating) holding the menu's entries.
GtkWidget* build_menu(const Menu& menu, const std::shared_ptr<MenuActivated>& activated,
                      GtkAccelGroup* accelerators);

} // namespace vonu::shell::gtk

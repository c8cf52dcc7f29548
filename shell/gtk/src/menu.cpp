// Menus as GTK widgets: the one builder behind tray menus, menus that pop up at the pointer and
// the menu bars of windows.
#include "menu.hpp"

namespace vonu::shell::gtk {
namespace {

// Per-item data for on_item_activate. Every item of one menu shares one callback through the
// shared pointer, and each connection's copy keeps that callback alive until free_item_context
// runs for that item.
struct ItemContext {
    std::shared_ptr<MenuActivated> activated;
    std::string id;
};

// Calls the callback only when the pointer is set and the std::function it holds is non-empty. It
// passes the entry's id, so one handler can serve every item of the menu.
void on_item_activate(GtkMenuItem* /*item*/, gpointer data) {
    auto* context = static_cast<ItemContext*>(data);
    if (context->activated && *context->activated) {
        try {
            (*context->activated)(context->id);
        } catch (...) {
            // Nothing thrown may cross into GTK.
        }
    }
}

// Destroy notify passed to g_signal_connect_data. It runs when the item's handler is disconnected,
// as when the widget is finalized, and drops that item's share of the callback.
void free_item_context(gpointer data, GClosure* /*closure*/) {
    delete static_cast<ItemContext*>(data);
}

// A single character is lowercased and looked up as a code point, so "S" and "s" give the same
// keyval and Shift must come from the modifiers. The unsigned char cast keeps bytes above 127 from
// turning negative. Longer strings are GDK key names such as "F5".
guint keyval_for(const std::string& key) {
    if (key.size() == 1) {
        const char lower = static_cast<char>(g_ascii_tolower(key[0]));
        return gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(lower)));
    }
    return gdk_keyval_from_name(key.c_str());
}

// Maps the flags one by one, with alt becoming GDK_MOD1_MASK; other bits are dropped. For example,
// control|shift gives GDK_CONTROL_MASK|GDK_SHIFT_MASK.
GdkModifierType modifiers_for(std::uint8_t modifiers) {
    int mask = 0;
    if ((modifiers & modifier::control) != 0) {
        mask |= GDK_CONTROL_MASK;
    }
    if ((modifiers & modifier::shift) != 0) {
        mask |= GDK_SHIFT_MASK;
    }
    if ((modifiers & modifier::alt) != 0) {
        mask |= GDK_MOD1_MASK;
    }
    if ((modifiers & modifier::super) != 0) {
        mask |= GDK_SUPER_MASK;
    }
    return static_cast<GdkModifierType>(mask);
}

// Submenu entries return before the check state, accelerator and activate handler are applied, so
// a submenu's own item never reports an id and any accelerator on it is ignored.
GtkWidget* make_widget(const MenuEntry& entry, const std::shared_ptr<MenuActivated>& activated,
                       GtkAccelGroup* accelerators) {
    if (entry->kind == MenuItem::Kind::separator) {
        // GTK widgets have one parent: a separator placed twice is drawn twice.
        return gtk_separator_menu_item_new();
    }
    // Only check entries get a check item; submenu and other entries become plain labelled items.
    GtkWidget* widget = entry->kind == MenuItem::Kind::check
                            ? gtk_check_menu_item_new_with_label(entry->text.c_str())
                            : gtk_menu_item_new_with_label(entry->text.c_str());
    gtk_widget_set_sensitive(widget, entry->enabled ? TRUE : FALSE);
    if (entry->kind == MenuItem::Kind::submenu) {
        GtkWidget* submenu = gtk_menu_new();
        // Submenus share the parent's group, so shortcuts at any depth act through the same
        // window.
        if (accelerators != nullptr) {
            gtk_menu_set_accel_group(GTK_MENU(submenu), accelerators);
        }
        fill_menu_shell(GTK_MENU_SHELL(submenu), entry->items, activated, accelerators);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        return widget;
    }
    if (entry->kind == MenuItem::Kind::check) {
        // Set before the handler is connected: setting the state activates the item.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry->checked ? TRUE : FALSE);
    }
    if (entry->accelerator) {
        const guint key = keyval_for(entry->accelerator->key);
        const GdkModifierType modifiers = modifiers_for(entry->accelerator->modifiers);
        if (accelerators != nullptr) {
            // The accelerator emits "activate" on the item, which reaches on_item_activate just as
            // a click does. GTK_ACCEL_VISIBLE also draws the shortcut in the label.
            gtk_widget_add_accelerator(widget, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
        } else if (auto* label = gtk_bin_get_child(GTK_BIN(widget));
                   label != nullptr && GTK_IS_ACCEL_LABEL(label)) {
            // Without a window to catch the keys the shortcut is only shown.
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, modifiers);
        }
    }
    // Each item gets its own context holding a copy of the shared pointer and its id;
    // free_item_context deletes it.
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate),
                          new ItemContext{activated, entry->id}, free_item_context, GConnectFlags{});
    return widget;
}

} // namespace

// Appends in entry order. Each new widget is floating, so the shell takes its reference.
void fill_menu_shell(GtkMenuShell* shell, const std::vector<MenuEntry>& entries,
                     const std::shared_ptr<MenuActivated>& activated, GtkAccelGroup* accelerators) {
    for (const auto& entry : entries) {
        gtk_menu_shell_append(shell, make_widget(entry, activated, accelerators));
    }
}

// The caller receives the floating menu. Showing all makes every item visible before the menu pops
// up or is exported elsewhere.
GtkWidget* build_menu(const Menu& menu, const std::shared_ptr<MenuActivated>& activated,
                      GtkAccelGroup* accelerators) {
    GtkWidget* widget = gtk_menu_new();
    if (accelerators != nullptr) {
        gtk_menu_set_accel_group(GTK_MENU(widget), accelerators);
    }
    fill_menu_shell(GTK_MENU_SHELL(widget), menu.entries, activated, accelerators);
    gtk_widget_show_all(widget);
    return widget;
}

// Only one pop-up menu exists at a time: a previous one is destroyed before the new one is built.
Result<> GtkBackend::popup_menu(WindowId id, const Menu& menu,
                                std::function<void(const std::string&)> activated) {
    auto* record = find(id);
    if (record == nullptr) {
        return fail("the window is gone");
    }
    if (m_popup) {
        gtk_widget_destroy(m_popup.get());
        m_popup.reset();
    }
    // With no accelerator group, shortcuts in a pop-up are drawn but do not act.
    GtkWidget* widget = build_menu(menu, std::make_shared<MenuActivated>(std::move(activated)), nullptr);
    gtk_menu_attach_to_widget(GTK_MENU(widget), record->window, nullptr);
    // With a null trigger event, GTK positions the menu at the pointer using the current event.
    gtk_menu_popup_at_pointer(GTK_MENU(widget), nullptr);
    // Held so that the handle stays valid when the menu's window goes first.
    m_popup.reset(GTK_WIDGET(g_object_ref(widget)));
    return {};
}

// Replaces the window's bar, or only removes it when menu is null. The new group is added to the
// window before any item registers an accelerator on it.
void GtkBackend::draw_menu_bar(GtkWindowRecord& record, const Menu* menu,
                               const std::shared_ptr<MenuActivated>& activated) {
    // The old bar goes before its accelerators: its labels disconnect from the group on the way.
    if (record.menu_bar != nullptr) {
        gtk_widget_destroy(record.menu_bar);
        record.menu_bar = nullptr;
    }
    if (record.menu_accelerators != nullptr) {
        gtk_window_remove_accel_group(GTK_WINDOW(record.window), record.menu_accelerators);
        g_object_unref(record.menu_accelerators);
        record.menu_accelerators = nullptr;
    }
    if (menu == nullptr) {
        return;
    }
    // A window's own accelerators act while it has the focus, before its page sees the keys.
    record.menu_accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(record.window), record.menu_accelerators);
    record.menu_bar = gtk_menu_bar_new();
    fill_menu_shell(GTK_MENU_SHELL(record.menu_bar), menu->entries, activated, record.menu_accelerators);
    // Packing at the start and then moving the bar to index 0 keeps it above children packed
    // earlier, such as the page.
    gtk_box_pack_start(GTK_BOX(record.box), record.menu_bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(record.box), record.menu_bar, 0);
    gtk_widget_show_all(record.menu_bar);
}

// own_menu makes set_app_menu leave this window alone. A nullopt here returns the window to the
// application menu, or to no bar when there is none.
Result<> GtkBackend::set_window_menu(WindowId id, std::optional<Menu> menu, MenuActivated activated) {
    auto* record = find(id);
    if (record == nullptr) {
        return fail("the window is gone");
    }
    record->own_menu = menu.has_value();
    if (menu) {
        draw_menu_bar(*record, &*menu, std::make_shared<MenuActivated>(std::move(activated)));
    } else {
        draw_menu_bar(*record, m_app_menu ? &*m_app_menu : nullptr, m_app_menu_activated);
    }
    return {};
}

Result<> GtkBackend::set_app_menu(std::optional<Menu> menu, MenuActivated activated) {
    m_app_menu = std::move(menu);
    // Each call makes a fresh shared callback. Old bars keep their items' shares until
    // draw_menu_bar destroys them.
    m_app_menu_activated = m_app_menu ? std::make_shared<MenuActivated>(std::move(activated)) : nullptr;
    // Windows already destroyed, or with a menu of their own, keep their bars.
    for (auto& [id, record] : m_windows) {
        if (!record->destroyed && !record->own_menu) {
            draw_menu_bar(*record, m_app_menu ? &*m_app_menu : nullptr, m_app_menu_activated);
        }
    }
    return {};
}

} // namespace vonu::shell::gtk

// Tray icons: each one a StatusNotifierItem of our own (status_item.cpp) with its GTK menu
// exported over D-Bus.
#include "gtk_backend.hpp"
#include "menu.hpp"
#include "status_item.hpp"

namespace vonu::shell::gtk {

Result<> GtkBackend::create_tray(const TrayOptions& options, TrayEvents events) {
    if (options.id.empty()) {
        return fail("a tray icon needs an id");
    }
    // Every menu the icon gets later reports to the same handler.
    auto menu_event = std::make_shared<MenuActivated>(std::move(events.menu_event));
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    // The accelerator group must outlive the menu's labels, which disconnect from it while the
    // menu is disposed; the backend drops it after the icons.
    m_tray_accelerators.push_back(accelerators);
    auto item = StatusItem::create(options, build_menu(options.menu, menu_event, accelerators),
                                   std::move(events.icon_event));
    if (!item) {
        return std::unexpected(item.error());
    }
    m_trays.push_back(std::move(*item));
    m_tray_menu_events[options.id] = std::move(menu_event);
    return {};
}

StatusItem* GtkBackend::find_tray(const std::string& id) {
    for (auto& tray : m_trays) {
        if (tray->id() == id) {
            return tray.get();
        }
    }
    return nullptr;
}

Result<> GtkBackend::update_tray(const std::string& id, const TrayChange& change) {
    StatusItem* item = find_tray(id);
    if (item == nullptr) {
        return fail("no tray icon with id " + id);
    }
    if (change.icon) {
        const auto& [rgba, width] = *change.icon;
        if (auto set = item->set_icon(rgba, width); !set) {
            return set;
        }
    }
    if (change.menu) {
        GtkAccelGroup* accelerators = gtk_accel_group_new();
        m_tray_accelerators.push_back(accelerators);
        item->set_menu(build_menu(*change.menu, m_tray_menu_events[id], accelerators));
    }
    if (change.title) {
        item->set_title(*change.title);
    }
    if (change.tooltip) {
        item->set_tooltip(*change.tooltip);
    }
    if (change.visible) {
        item->set_visible(*change.visible);
    }
    if (change.show_menu_on_left_click) {
        item->set_item_is_menu(*change.show_menu_on_left_click);
    }
    // The icon's pixels travel over the bus, so no image file is written and the directory for
    // them has no use here; nor has a template image, which hosts draw as it is.
    (void)change.temp_dir_path;
    (void)change.icon_as_template;
    return {};
}

} // namespace vonu::shell::gtk

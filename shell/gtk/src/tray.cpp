// Tray icons on the StatusNotifierItem protocol (AppIndicator), with a GTK menu that the
// indicator exports over D-Bus.
#include <libayatana-appindicator/app-indicator.h>

#include "gtk_backend.hpp"
#include "menu.hpp"

namespace vonu::shell::gtk {

Result<> GtkBackend::create_tray(const TrayOptions& options, TrayEvents events) {
    if (options.id.empty()) {
        return fail("a tray icon needs an id");
    }
    auto icon = write_tray_image(options.id, options.icon.rgba, options.icon.width);
    if (!icon) {
        return std::unexpected(icon.error());
    }
    // Every menu the icon gets later reports to the same handler.
    auto menu_event = std::make_shared<MenuActivated>(std::move(events.menu_event));
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    GtkWidget* menu = build_menu(options.menu, menu_event, accelerators);
    // The accelerator group must outlive the menu's labels, which disconnect from it while the
    // menu is disposed; the backend drops it after the indicator.
    m_tray_accelerators.push_back(accelerators);

    AppIndicator* indicator =
        app_indicator_new(options.id.c_str(), icon->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator == nullptr) {
        gtk_widget_destroy(menu);
        return fail("the tray icon could not be made");
    }
    // The protocol has no tooltip of its own here; hosts show the title in its place.
    const std::string title = options.title.value_or(options.tooltip.value_or(""));
    if (!title.empty()) {
        app_indicator_set_title(indicator, title.c_str());
    }
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    m_trays.push_back(indicator);
    m_tray_menu_events[options.id] = std::move(menu_event);
    return {};
}

} // namespace vonu::shell::gtk

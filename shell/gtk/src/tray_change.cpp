// Changes the page asks of a tray icon after it was made: its title, visibility, image, menu and
// where its images are written.
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "gtk_backend.hpp"
#include "menu.hpp"

namespace vonu::shell::gtk {

Result<std::string> GtkBackend::write_tray_image(const std::string& id, std::span<const std::uint8_t> rgba,
                                                 std::uint32_t width) {
    if (width == 0 || rgba.empty() || rgba.size() % (static_cast<std::size_t>(width) * 4) != 0) {
        return fail("the tray image is empty or malformed");
    }
    const auto height = static_cast<int>(rgba.size() / (static_cast<std::size_t>(width) * 4));
    auto dir = m_tray_dirs.find(id);
    const std::string directory = dir != m_tray_dirs.end() ? dir->second : m_options.data_directory + "/tray";
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        return fail("cannot create " + directory + ": " + error.message());
    }
    // The id names the file but may not lead it out of the directory.
    std::string name = id;
    for (auto& c : name) {
        if (g_ascii_isalnum(c) == FALSE && c != '-' && c != '_') {
            c = '_';
        }
    }
    // A new name for each image: hosts keep showing a file name they have already loaded.
    const std::string path = directory + "/" + name + "-" + std::to_string(++m_tray_images) + ".png";
    // gdk-pixbuf only reads the pixels here.
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
        const_cast<guchar*>(rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width), height,
        static_cast<int>(width * 4), nullptr, nullptr));
    GError* raw = nullptr;
    if (gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &raw, nullptr) == FALSE) {
        GErrorPtr owned(raw);
        return fail("cannot write the tray image: " + std::string(owned ? owned->message : "unknown error"));
    }
    return path;
}

Result<> GtkBackend::update_tray(const std::string& id, const TrayChange& change) {
    AppIndicator* indicator = nullptr;
    for (gpointer tray : m_trays) {
        const gchar* tray_id = app_indicator_get_id(APP_INDICATOR(tray));
        if (tray_id != nullptr && id == tray_id) {
            indicator = APP_INDICATOR(tray);
        }
    }
    if (indicator == nullptr) {
        return fail("no tray icon with id " + id);
    }
    if (change.temp_dir_path) {
        if (change.temp_dir_path->empty()) {
            m_tray_dirs.erase(id);
        } else {
            m_tray_dirs[id] = *change.temp_dir_path;
        }
    }
    if (change.icon) {
        const auto& [rgba, width] = *change.icon;
        auto path = write_tray_image(id, rgba, width);
        if (!path) {
            return std::unexpected(path.error());
        }
        app_indicator_set_icon_full(indicator, path->c_str(), id.c_str());
    }
    if (change.menu) {
        auto& menu_event = m_tray_menu_events[id];
        GtkAccelGroup* accelerators = gtk_accel_group_new();
        // The indicator takes over the menu and lets go of the one it showed.
        app_indicator_set_menu(indicator, GTK_MENU(build_menu(*change.menu, menu_event, accelerators)));
        m_tray_accelerators.push_back(accelerators);
    }
    // An indicator's image is drawn as it is (there is no template image to recolour here), and
    // the host opens its menu on any click: the icon has no activation of its own. Both flags
    // are kept by the shell and have nothing to change on this platform.
    (void)change.icon_as_template;
    (void)change.show_menu_on_left_click;
    if (change.title) {
        app_indicator_set_title(indicator, change.title->c_str());
    }
    if (change.visible) {
        app_indicator_set_status(indicator, *change.visible ? APP_INDICATOR_STATUS_ACTIVE
                                                            : APP_INDICATOR_STATUS_PASSIVE);
    }
    return {};
}

} // namespace vonu::shell::gtk

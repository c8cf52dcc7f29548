// Changes the page asks of a tray icon after it was made: its title, visibility and image.
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "gtk_backend.hpp"

namespace vonu::shell::gtk {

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
    if (change.icon) {
        const auto& [rgba, width] = *change.icon;
        if (width == 0 || rgba.empty() || rgba.size() % (static_cast<std::size_t>(width) * 4) != 0) {
            return fail("the tray image is empty or malformed");
        }
        const auto height = static_cast<int>(rgba.size() / (static_cast<std::size_t>(width) * 4));
        const std::string directory = m_options.data_directory + "/tray";
        std::error_code error;
        std::filesystem::create_directories(directory, error);
        // A new name for each image: hosts keep showing a file name they have already loaded.
        const std::string path = directory + "/" + id + "-" + std::to_string(++m_tray_images) + ".png";
        GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                              static_cast<int>(width), height,
                                                              static_cast<int>(width * 4), nullptr, nullptr));
        GError* raw = nullptr;
        if (gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &raw, nullptr) == FALSE) {
            GErrorPtr owned(raw);
            return fail("cannot write the tray image: " +
                        std::string(owned ? owned->message : "unknown error"));
        }
        app_indicator_set_icon_full(indicator, path.c_str(), id.c_str());
    }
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

// Tray icons on the StatusNotifierItem protocol (AppIndicator), with a GTK menu that the
// indicator exports over D-Bus.
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "gtk_backend.hpp"

namespace vonu::shell::gtk {
namespace {

struct MenuContext {
    std::shared_ptr<TrayEvents> events;
    std::string id;
};

void on_activate(GtkMenuItem* /*item*/, gpointer data) {
    auto* context = static_cast<MenuContext*>(data);
    if (context->events->menu_event) {
        try {
            context->events->menu_event(context->id);
        } catch (...) {
        }
    }
}

void free_menu_context(gpointer data, GClosure* /*closure*/) { delete static_cast<MenuContext*>(data); }

guint keyval_for(const std::string& key) {
    if (key.size() == 1) {
        const char lower = static_cast<char>(g_ascii_tolower(key[0]));
        return gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(lower)));
    }
    return gdk_keyval_from_name(key.c_str());
}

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

Result<std::string> write_icon(const std::string& directory, const std::string& id, const Image& image) {
    if (image.width == 0 || image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
        return fail("the tray image is empty or malformed");
    }
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        return fail("cannot create " + directory + ": " + error.message());
    }
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                          static_cast<int>(image.width),
                                                          static_cast<int>(image.height),
                                                          static_cast<int>(image.width * 4), nullptr, nullptr));
    const std::string path = directory + "/" + id + ".png";
    GError* raw = nullptr;
    if (gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &raw, nullptr) == FALSE) {
        GErrorPtr owned(raw);
        return fail("cannot write the tray image: " + std::string(owned ? owned->message : "unknown error"));
    }
    return path;
}

} // namespace

Result<> GtkBackend::create_tray(const TrayOptions& options, TrayEvents events) {
    if (options.id.empty()) {
        return fail("a tray icon needs an id");
    }
    auto icon = write_icon(m_options.data_directory + "/tray", options.id, options.icon);
    if (!icon) {
        return std::unexpected(icon.error());
    }
    auto shared_events = std::make_shared<TrayEvents>(std::move(events));
    GtkWidget* menu = gtk_menu_new();
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
    for (const auto& entry : options.menu.entries) {
        GtkWidget* widget = nullptr;
        if (entry->kind == MenuItem::Kind::separator) {
            // GTK widgets have one parent: a separator placed twice is drawn twice.
            widget = gtk_separator_menu_item_new();
        } else {
            widget = gtk_menu_item_new_with_label(entry->text.c_str());
            gtk_widget_set_sensitive(widget, entry->enabled ? TRUE : FALSE);
            if (entry->accelerator) {
                gtk_widget_add_accelerator(widget, "activate", accelerators, keyval_for(entry->accelerator->key),
                                           modifiers_for(entry->accelerator->modifiers), GTK_ACCEL_VISIBLE);
            }
            g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate),
                                  new MenuContext{shared_events, entry->id}, free_menu_context, GConnectFlags{});
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    // The accelerator group must outlive the menu's labels, which disconnect from it while the
    // menu is disposed; the backend drops it after the indicator.
    m_tray_accelerators.push_back(accelerators);
    gtk_widget_show_all(menu);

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
    return {};
}

} // namespace vonu::shell::gtk

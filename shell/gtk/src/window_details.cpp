// What the page may ask about windows and displays beyond their geometry. GDK works in logical
// pixels; the page is answered in physical ones.
#include <algorithm>
#include <cctype>

#include "gtk_backend.hpp"

namespace vonu::shell::gtk {
namespace {

// Scales logical GDK coordinates by the given factor, computed in double. With scale 2, a logical
// origin of 100,50 becomes 200,100.
Position physical(int x, int y, double scale) {
    return Position{x * scale, y * scale};
}
Size physical_size(int width, int height, double scale) {
    return Size{width * scale, height * scale};
}

// Returns nullopt only when GTK has no default settings object. Otherwise it answers "dark" if the
// dark preference is set or the theme name contains "dark", and "light" in every other case.
std::optional<std::string> desktop_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) {
        return std::nullopt;
    }
    gboolean prefer_dark = FALSE;
    gchar* theme_name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name,
                 nullptr);
    // g_object_get hands back its own copy of the string, which g_free releases. A null name
    // becomes empty, which reads as light unless prefer_dark is set.
    std::string name = theme_name != nullptr ? theme_name : "";
    g_free(theme_name);
    // Lowercasing lets "Dark" match too. Taking the character as unsigned char keeps std::tolower
    // defined for bytes above 127.
    std::ranges::transform(name, name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Dark variants of a theme carry it in their name ("Adwaita-dark", "Adwaita:dark").
    return prefer_dark != FALSE || name.find("dark") != std::string::npos ? "dark" : "light";
}

} // namespace

// Reports the window's live state in physical pixels. The size starts as gtk_window_get_size and
// is replaced by the frame extents once a GdkWindow exists, since the frame includes the
// decorations. Without a GdkWindow, the position comes from gtk_window_get_position and all
// state-derived flags stay false.
Result<WindowDetails> GtkBackend::window_details(WindowId id) {
    auto* record = find(id);
    if (record == nullptr) {
        return fail("the window is gone");
    }
    auto* window = GTK_WINDOW(record->window);
    GdkWindow* gdk_window = gtk_widget_get_window(record->window);
    // This one integer widget scale is applied to the size, the frame and the origin alike. With
    // scale 2, an 800 x 600 window is answered as 1600 x 1200.
    const double scale = gtk_widget_get_scale_factor(record->window);
    WindowDetails details;
    details.scale_factor = scale;
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    details.outer_size = physical_size(width, height, scale);
    // Zero-initialised so that an unrealised window reports fullscreen, minimized and the above
    // state as false.
    GdkWindowState state{};
    if (gdk_window != nullptr) {
        int x = 0;
        int y = 0;
        gdk_window_get_origin(gdk_window, &x, &y);
        details.inner_position = physical(x, y, scale);
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk_window, &frame);
        details.outer_size = physical_size(frame.width, frame.height, scale);
        state = gdk_window_get_state(gdk_window);
    } else {
        int x = 0;
        int y = 0;
        gtk_window_get_position(window, &x, &y);
        details.inner_position = physical(x, y, scale);
    }
    details.theme = desktop_theme();
    // Either the stored request or the window manager's ABOVE state counts as always on top.
    details.always_on_top = record->always_on_top || (state & GDK_WINDOW_STATE_ABOVE) != 0;
    details.closable = gtk_window_get_deletable(window) != FALSE;
    details.decorated = gtk_window_get_decorated(window) != FALSE;
    details.enabled = gtk_widget_get_sensitive(record->window) != FALSE;
    details.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    details.resizable = gtk_window_get_resizable(window) != FALSE;
    // A window that cannot be resized is reported as not maximizable, whatever the record says.
    details.maximizable = record->maximizable && details.resizable;
    details.maximized = gtk_window_is_maximized(window) != FALSE;
    details.minimizable = record->minimizable;
    details.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return details;
}

// Each monitor is scaled by its own factor, not by a shared one. A monitor with a null or empty
// model is named by its index, so the second one becomes "monitor-1".
Result<std::vector<Monitor>> GtkBackend::monitors() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return fail("there is no display");
    }
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    std::vector<Monitor> list;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        const double scale = gdk_monitor_get_scale_factor(monitor);
        GdkRectangle area{};
        GdkRectangle work{};
        gdk_monitor_get_geometry(monitor, &area);
        gdk_monitor_get_workarea(monitor, &work);
        const char* model = gdk_monitor_get_model(monitor);
        list.push_back(
            Monitor{.name = model != nullptr && *model != '\0' ? model : "monitor-" + std::to_string(i),
                    .position = physical(area.x, area.y, scale),
                    .size = physical_size(area.width, area.height, scale),
                    .scale_factor = scale,
                    .work_position = physical(work.x, work.y, scale),
                    .work_size = physical_size(work.width, work.height, scale),
                    .primary = monitor == primary});
    }
    // X servers without RandR name no primary display; the first one stands in for it.
    if (!list.empty() && std::ranges::none_of(list, &Monitor::primary)) {
        list.front().primary = true;
    }
    return list;
}

// GDK gives the pointer position in logical display coordinates. The position is scaled by the
// monitor under that point, or by 1 when no monitor lies there.
Result<Position> GtkBackend::cursor_position() {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) {
        return fail("there is no pointer");
    }
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    const double scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
    return physical(x, y, scale);
}

} // namespace vonu::shell::gtk

// Toplevel windows: creation from a window record, the user's close, focus and geometry, and the
// window requests of the shell.
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "gtk_backend.hpp"

namespace vonu::shell::gtk {
namespace {

// One per signal connection, freed with it; it holds the window's id rather than its record, so
// each handler looks the record up again and does nothing once the window is forgotten.
struct SignalContext {
    GtkBackend* backend;
    WindowId id;
};

// GTK closes the window when this returns FALSE; a close_requested that returns false keeps it
// open, and a missing handler or a thrown exception lets the close go on.
gboolean on_delete(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
    auto* context = static_cast<SignalContext*>(data);
    auto* record = context->backend->find(context->id);
    if (record == nullptr || !record->events.close_requested) {
        return FALSE;
    }
    try {
        return record->events.close_requested() ? FALSE : TRUE;
    } catch (...) {
        return FALSE;
    }
}

// The backend and id are copied out first because forget removes the record the handler would
// otherwise read.
void on_destroy(GtkWidget* /*widget*/, gpointer data) {
    auto* context = static_cast<SignalContext*>(data);
    auto* backend = context->backend;
    const WindowId id = context->id;
    auto* record = backend->find(id);
    if (record == nullptr) {
        return;
    }
    // The record's events are cleared before forget, so no other handler can fire for it; the
    // moved-out destroyed callback runs last, after the window is already gone from the backend.
    record->destroyed = true;
    auto destroyed = std::move(record->events.destroyed);
    record->events = {};
    backend->forget(id);
    if (destroyed) {
        try {
            destroyed();
        } catch (...) {
        }
    }
}

// Serves both focus-in and focus-out; the event's in field tells them apart, and FALSE lets GTK's
// own focus handling go on.
gboolean on_focus(GtkWidget* /*widget*/, GdkEventFocus* event, gpointer data) {
    auto* context = static_cast<SignalContext*>(data);
    if (auto* record = context->backend->find(context->id); record != nullptr && record->events.focus_changed) {
        try {
            record->events.focus_changed(event->in != 0);
        } catch (...) {
        }
    }
    return FALSE;
}

// FALSE keeps GTK's own configure handling, which sizes the window's contents.
gboolean on_configure(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
    auto* context = static_cast<SignalContext*>(data);
    if (auto* record = context->backend->find(context->id); record != nullptr && record->events.moved_or_resized) {
        try {
            record->events.moved_or_resized();
        } catch (...) {
        }
    }
    return FALSE;
}

gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* /*event*/, gpointer data) {
    // Maximising and full screen change the geometry that is saved, like a move does.
    return on_configure(widget, nullptr, data);
}

// Committed loads report a navigation, finished ones report the page with its URI; the other load
// events are ignored.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
    auto* context = static_cast<SignalContext*>(data);
    if (load_event == WEBKIT_LOAD_COMMITTED) {
        if (auto* record = context->backend->find(context->id); record != nullptr && record->events.navigated) {
            try {
                record->events.navigated();
            } catch (...) {
            }
        }
        return;
    }
    if (load_event != WEBKIT_LOAD_FINISHED) {
        return;
    }
    if (auto* record = context->backend->find(context->id); record != nullptr && record->events.page_loaded) {
        const gchar* uri = webkit_web_view_get_uri(view);
        try {
            record->events.page_loaded(uri != nullptr ? uri : "");
        } catch (...) {
        }
    }
}

// A length in pixels as GTK takes it; nothing when it is not a finite number within the bounds
// (converting such a double to int would be undefined).
std::optional<int> pixels(double value, int low, int high) {
    // Values are truncated: pixels(800.7, 1, 32768) gives 800, while NaN, infinities and values
    // outside the bounds give nothing, so callers pass NaN or -1 to mean "not given".
    if (!std::isfinite(value) || value < low || value > high) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

// Sides up to 32768 pixels and offsets within 1048576 of the origin are accepted; anything beyond
// is treated as not given.
constexpr int max_window_side = 1 << 15;
constexpr int max_window_offset = 1 << 20;

// What the window manager may offer for the window: maximising and minimising only where the
// record allows them, closing only when the window is closable.
void on_realize(GtkWidget* widget, gpointer data) {
    // Runs after GTK's own realize handler, when the GdkWindow exists and its functions can be
    // set.
    auto* context = static_cast<SignalContext*>(data);
    auto* record = context->backend->find(context->id);
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (record == nullptr || gdk_window == nullptr) {
        return;
    }
    int functions = GDK_FUNC_MOVE;
    if (gtk_window_get_resizable(GTK_WINDOW(widget)) != FALSE) {
        functions |= GDK_FUNC_RESIZE;
    }
    if (record->minimizable) {
        functions |= GDK_FUNC_MINIMIZE;
    }
    // Maximising needs the window to be resizable as well as the record's permission.
    if (record->maximizable && gtk_window_get_resizable(GTK_WINDOW(widget)) != FALSE) {
        functions |= GDK_FUNC_MAXIMIZE;
    }
    if (record->closable) {
        functions |= GDK_FUNC_CLOSE;
    }
    gdk_window_set_functions(gdk_window, static_cast<GdkWMFunction>(functions));
}

// Ctrl with plus, minus or zero zooms the page in, out or back, as browsers do.
gboolean on_zoom_key(GtkWidget* widget, GdkEventKey* event, gpointer /*data*/) {
    // Without Ctrl the key passes to the page.
    if ((event->state & GDK_CONTROL_MASK) == 0) {
        return FALSE;
    }
    auto* view = WEBKIT_WEB_VIEW(widget);
    const double zoom = webkit_web_view_get_zoom_level(view);
    switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
        // Each step multiplies by 1.1, capped at 5.0: from 1.0 the levels run 1.1, 1.21 and so on;
        // zooming out divides by 1.1 down to 0.25. TRUE keeps the key from the page.
        webkit_web_view_set_zoom_level(view, std::min(zoom * 1.1, 5.0));
        return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
        webkit_web_view_set_zoom_level(view, std::max(zoom / 1.1, 0.25));
        return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
        webkit_web_view_set_zoom_level(view, 1.0);
        return TRUE;
    default:
        return FALSE;
    }
}

// The record's settings that belong to the web engine rather than the window.
void apply_web_settings(WebKitWebView* view, const WindowConfig& config) {
    // Settings only change where the configuration asks for it; otherwise the view keeps the
    // defaults make_web_view set.
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    if (config.user_agent) {
        webkit_settings_set_user_agent(settings, config.user_agent->c_str());
    }
    if (config.javascript_disabled) {
        webkit_settings_set_enable_javascript(settings, FALSE);
    }
    // An unset devtools option keeps them on; only an explicit false turns them off.
    if (config.devtools && !*config.devtools) {
        webkit_settings_set_enable_developer_extras(settings, FALSE);
    }
    if (!config.drag_drop_enabled) {
        gtk_drag_dest_unset(GTK_WIDGET(view));
    }
}

void free_signal_context(gpointer data, GClosure* /*closure*/) { delete static_cast<SignalContext*>(data); }

template <class Fn>
void connect(gpointer instance, const char* signal, Fn handler, GtkBackend* backend, WindowId id) {
    // Each connection gets its own context, freed when the handler is disconnected; the handler's
    // real signature must match the signal, since the cast hides it.
    g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), new SignalContext{backend, id},
                          free_signal_context, GConnectFlags{});
}

void set_icon(GtkWindow* window, const Image& image) {
    // The buffer must hold exactly width × height × 4 bytes with a nonzero width: a 16 × 16 icon
    // needs 1024.
    if (image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4 || image.width == 0) {
        return;
    }
    // The pixels are constants of the program: the pixbuf refers to them without copying.
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                          static_cast<int>(image.width),
                                                          static_cast<int>(image.height),
                                                          static_cast<int>(image.width * 4), nullptr, nullptr));
    gtk_window_set_icon(window, pixbuf.get());
}

} // namespace

// Checks the parent before anything is built, so a missing parent leaves no half-made window
// behind.
Result<WindowId> GtkBackend::create_window(const CreateWindow& request, WindowEvents events) {
    const WindowConfig& config = request.config;
    GtkWindowRecord* parent = nullptr;
    if (request.parent) {
        parent = find(*request.parent);
        if (parent == nullptr) {
            return fail("the parent window is gone");
        }
    }
    auto* view = make_web_view();
    if (view == nullptr) {
        return fail("failed to create the web view");
    }
    apply_web_settings(view, config);
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, config.title.c_str());
    // A missing or out-of-range size falls back to 800 × 600.
    int width = pixels(config.width, 1, max_window_side).value_or(800);
    int height = pixels(config.height, 1, max_window_side).value_or(600);
    std::optional<GdkRectangle> screen_area;
    if (config.prevent_overflow) {
        // The work area of the primary monitor (or the first): the window is no larger than it.
        GdkDisplay* display = gtk_widget_get_display(widget);
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
            monitor = gdk_display_get_monitor(display, 0);
        }
        if (monitor != nullptr) {
            GdkRectangle area{};
            gdk_monitor_get_workarea(monitor, &area);
            screen_area = area;
            // A 2000-pixel-wide window on a 1920-pixel work area becomes 1920 wide; the max with 1
            // keeps the size positive on an empty area.
            width = std::min(width, std::max(area.width, 1));
            height = std::min(height, std::max(area.height, 1));
        }
    }
    gtk_window_set_default_size(window, width, height);
    gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(window, config.decorations ? TRUE : FALSE);
    gtk_window_set_deletable(window, config.closable ? TRUE : FALSE);
    gtk_window_set_keep_above(window, config.always_on_top ? TRUE : FALSE);
    gtk_window_set_keep_below(window, config.always_on_bottom ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar ? TRUE : FALSE);
    // Skipping the taskbar also keeps the window out of pagers.
    gtk_window_set_skip_pager_hint(window, config.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_accept_focus(window, config.focusable ? TRUE : FALSE);
    gtk_window_set_focus_on_map(window, config.focus ? TRUE : FALSE);
    if (config.visible_on_all_workspaces) {
        gtk_window_stick(window);
    }
    if (parent != nullptr) {
        gtk_window_set_transient_for(window, GTK_WINDOW(parent->window));
    }
    if (config.transparent) {
        // Needs a compositor to show through; the page's own background must be transparent too.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
            gtk_widget_set_visual(widget, visual);
        }
        gtk_widget_set_app_paintable(widget, TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    } else if (config.background_color) {
        GdkRGBA colour{};
        if (gdk_rgba_parse(&colour, config.background_color->c_str()) != FALSE) {
            webkit_web_view_set_background_color(view, &colour);
        }
    }
    // An absent limit becomes -1, which pixels rejects, so only limits that were given and are in
    // range take part.
    const auto min_width = pixels(config.min_width.value_or(-1), 0, max_window_side);
    const auto min_height = pixels(config.min_height.value_or(-1), 0, max_window_side);
    const auto max_width = pixels(config.max_width.value_or(-1), 0, max_window_side);
    const auto max_height = pixels(config.max_height.value_or(-1), 0, max_window_side);
    if (min_width || min_height || max_width || max_height) {
        GdkGeometry geometry{};
        int hints = 0;
        if (min_width || min_height) {
            geometry.min_width = min_width.value_or(0);
            geometry.min_height = min_height.value_or(0);
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (max_width || max_height) {
            // A limit given on one axis only leaves the other at G_MAXSHORT, and a maximum never
            // falls below the minimum: min_width 400 with max_width 300 gives a maximum of 400.
            geometry.max_width = std::max(max_width.value_or(G_MAXSHORT), geometry.min_width);
            geometry.max_height = std::max(max_height.value_or(G_MAXSHORT), geometry.min_height);
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    }
    const auto x = pixels(config.x.value_or(NAN), -max_window_offset, max_window_offset);
    const auto y = pixels(config.y.value_or(NAN), -max_window_offset, max_window_offset);
    // A position needs both coordinates; with only one of them the window is centred if asked, or
    // placed by the window manager.
    if (x && y) {
        int left = *x;
        int top = *y;
        if (screen_area) {
            // Keeps the window within the work area: with an area from 0 to 1920 and a window 800
            // wide, x = 1500 becomes 1120; when the window is wider than the area, the upper bound
            // falls back to the area's left edge.
            left = std::clamp(left, screen_area->x, std::max(screen_area->x, screen_area->x + screen_area->width - width));
            top = std::clamp(top, screen_area->y, std::max(screen_area->y, screen_area->y + screen_area->height - height));
        }
        gtk_window_move(window, left, top);
    } else if (config.center) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    if (request.icon) {
        set_icon(window, *request.icon);
    }
    // A menu bar, when the window gets one, goes above the page.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Packed at the end, so anything later packed at the start of the box sits above the page.
    gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(widget), box);
    gtk_widget_show(GTK_WIDGET(view));
    gtk_widget_show(box);

    // Ids come from a counter, so a closed window's id is never handed out again.
    const WindowId id = m_next_id++;
    auto record = std::make_unique<GtkWindowRecord>();
    record->id = id;
    record->window = widget;
    record->view = view;
    record->box = box;
    record->events = std::move(events);
    record->always_on_top = config.always_on_top;
    record->maximizable = config.maximizable;
    record->minimizable = config.minimizable;
    record->closable = config.closable;
    // The record goes into the map before any signal is connected, so every handler can find it.
    auto* placed = m_windows.emplace(id, std::move(record)).first->second.get();
    if (m_app_menu) {
        draw_menu_bar(*placed, &*m_app_menu, m_app_menu_activated);
    }

    connect(widget, "delete-event", on_delete, this, id);
    connect(widget, "destroy", on_destroy, this, id);
    connect(widget, "focus-in-event", on_focus, this, id);
    connect(widget, "focus-out-event", on_focus, this, id);
    connect(widget, "configure-event", on_configure, this, id);
    connect(widget, "window-state-event", on_window_state, this, id);
    connect(view, "load-changed", on_load_changed, this, id);
    watch_navigation(view, id);
    // The window manager's buttons and menu follow the record once the window exists.
    g_signal_connect_data(widget, "realize", reinterpret_cast<GCallback>(on_realize), new SignalContext{this, id},
                          free_signal_context, G_CONNECT_AFTER);
    // The zoom handler needs no context: it acts only on the view it receives.
    if (config.zoom_hotkeys_enabled) {
        g_signal_connect(view, "key-press-event", G_CALLBACK(on_zoom_key), nullptr);
    }

    // Maximising and full screen are asked for before the first show, so the window maps in that
    // state.
    webkit_web_view_load_uri(view, request.url.c_str());
    if (config.maximized) {
        gtk_window_maximize(window);
    }
    if (config.fullscreen) {
        gtk_window_fullscreen(window);
    }
    if (config.visible) {
        gtk_widget_show(widget);
        // Presenting only a visible window that asked for focus; a hidden one is never raised.
        if (config.focus) {
            gtk_window_present(window);
        }
    }
    return id;
}

Result<> GtkBackend::show(WindowId id) {
    auto* record = find(id);
    if (record == nullptr) {
        return fail("the window is gone");
    }
    gtk_widget_show(record->window);
    return {};
}

Result<> GtkBackend::hide(WindowId id) {
    auto* record = find(id);
    if (record == nullptr) {
        return fail("the window is gone");
    }
    gtk_widget_hide(record->window);
    return {};
}

Result<> GtkBackend::set_focus(WindowId id) {
    auto* record = find(id);
    if (record == nullptr) {
        return fail("the window is gone");
    }
    // Presenting a hidden window would show it, so set_focus refuses instead.
    if (gtk_widget_get_visible(record->window) == FALSE) {
        return fail("a hidden window cannot take the focus");
    }
    gtk_window_present_with_time(GTK_WINDOW(record->window), GDK_CURRENT_TIME);
    return {};
}

Result<> GtkBackend::unminimize(WindowId id) {
    auto* record = find(id);
    if (record == nullptr) {
        return fail("the window is gone");
    }
    gtk_window_deiconify(GTK_WINDOW(record->window));
    return {};
}

Result<> GtkBackend::close(WindowId id) {
    auto* record = find(id);
    if (record == nullptr) {
        return fail("the window is gone");
    }
    // Goes through delete-event like the user's close button.
    gtk_window_close(GTK_WINDOW(record->window));
    return {};
}

Result<bool> GtkBackend::is_visible(WindowId id) {
    auto* record = find(id);
    if (record == nullptr) {
        return fail("the window is gone");
    }
    if (gtk_widget_get_visible(record->window) == FALSE) {
        return false;
    }
    GdkWindow* gdk_window = gtk_widget_get_window(record->window);
    // A minimised window counts as not visible even though GTK still reports it shown.
    if (gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0) {
        return false;
    }
    return true;
}

Result<bool> GtkBackend::is_focused(WindowId id) {
    auto* record = find(id);
    if (record == nullptr) {
        return fail("the window is gone");
    }
    GdkWindow* gdk_window = gtk_widget_get_window(record->window);
    GdkDisplay* display = gdk_display_get_default();
    if (gdk_window != nullptr && GDK_IS_X11_DISPLAY(display)) {
        // GTK drops focus changes that arrive during a keyboard grab (a hot key's press), so
        // ask the X server which window has the input focus.
        Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
        const ::Window own = GDK_WINDOW_XID(gdk_window);
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(xdisplay, &focus, &revert);
        // The focus may sit on a child of the toplevel; walk up to the root.
        for (int depth = 0; focus != 0 && focus != PointerRoot && depth < 32; ++depth) {
            if (focus == own) {
                return true;
            }
            ::Window root = 0;
            ::Window parent = 0;
            ::Window* children = nullptr;
            unsigned int count = 0;
            // XQueryTree returns zero on failure; the child list it allocates is not needed and is
            // freed at once.
            if (XQueryTree(xdisplay, focus, &root, &parent, &children, &count) == 0) {
                break;
            }
            if (children != nullptr) {
                XFree(children);
            }
            // Reaching a window whose parent is the root means the walk left every window below
            // the root without meeting ours.
            if (parent == root) {
                break;
            }
            focus = parent;
        }
        return false;
    }
    // Outside X11, GTK's own record of the active window is used.
    return gtk_window_is_active(GTK_WINDOW(record->window)) != FALSE;
}

Result<std::string> GtkBackend::title(WindowId id) {
    auto* record = find(id);
    if (record == nullptr) {
        return fail("the window is gone");
    }
    const gchar* text = gtk_window_get_title(GTK_WINDOW(record->window));
    return std::string(text != nullptr ? text : "");
}

Result<Size> GtkBackend::inner_size(WindowId id) {
    auto* record = find(id);
    if (record == nullptr) {
        return fail("the window is gone");
    }
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(record->window), &width, &height);
    return Size{static_cast<double>(width), static_cast<double>(height)};
}

Result<WindowGeometry> GtkBackend::geometry(WindowId id) {
    auto* record = find(id);
    if (record == nullptr) {
        return fail("the window is gone");
    }
    auto* window = GTK_WINDOW(record->window);
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &width, &height);
    GdkWindow* gdk_window = gtk_widget_get_window(record->window);
    // An unrealized window has no GdkWindow and so reports no full-screen state.
    const GdkWindowState state = gdk_window != nullptr ? gdk_window_get_state(gdk_window) : GdkWindowState{};
    return WindowGeometry{.position = {static_cast<double>(x), static_cast<double>(y)},
                          .size = {static_cast<double>(width), static_cast<double>(height)},
                          .maximized = gtk_window_is_maximized(window) != FALSE,
                          .fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0,
                          .decorated = gtk_window_get_decorated(window) != FALSE,
                          .visible = gtk_widget_get_visible(record->window) != FALSE};
}

Result<> GtkBackend::set_geometry(WindowId id, const WindowGeometryChange& change) {
    auto* record = find(id);
    if (record == nullptr) {
        return fail("the window is gone");
    }
    auto* window = GTK_WINDOW(record->window);
    if (change.decorated) {
        gtk_window_set_decorated(window, *change.decorated ? TRUE : FALSE);
    }
    int width = 0;
    int height = 0;
    // The current size stands in when no new one is given, and it is the size used to test the new
    // position below.
    gtk_window_get_size(window, &width, &height);
    // Sizes no screen has and positions far off every screen are ignored; GTK keeps a size
    // within the window's own limits.
    const auto side = pixels(change.size ? change.size->width : 0, 1, max_window_side);
    const auto other_side = pixels(change.size ? change.size->height : 0, 1, max_window_side);
    if (change.size && side && other_side) {
        width = *side;
        height = *other_side;
        gtk_window_resize(window, width, height);
    }
    // Missing coordinates read as 0, but the move also requires change.position, so only a given
    // position counts.
    const auto x = pixels(change.position ? change.position->x : 0, -max_window_offset, max_window_offset);
    const auto y = pixels(change.position ? change.position->y : 0, -max_window_offset, max_window_offset);
    if (change.position && x && y) {
        // A window saved on a monitor that is gone would open out of reach.
        const GdkRectangle wanted{*x, *y, std::max(width, 1), std::max(height, 1)};
        GdkDisplay* display = gtk_widget_get_display(record->window);
        bool on_screen = false;
        // With one monitor at 0, 0, 1920 × 1080, a saved position of 5000, 0 meets no monitor and
        // the move is skipped.
        for (int i = 0; i < gdk_display_get_n_monitors(display) && !on_screen; ++i) {
            GdkRectangle area{};
            gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
            on_screen = gdk_rectangle_intersect(&wanted, &area, nullptr) != FALSE;
        }
        if (on_screen) {
            gtk_window_move(window, wanted.x, wanted.y);
        }
    }
    // Maximising, full screen and visibility come after the resize and move.
    if (change.maximized) {
        *change.maximized ? gtk_window_maximize(window) : gtk_window_unmaximize(window);
    }
    if (change.fullscreen) {
        *change.fullscreen ? gtk_window_fullscreen(window) : gtk_window_unfullscreen(window);
    }
    if (change.visible) {
        *change.visible ? gtk_widget_show(record->window) : gtk_widget_hide(record->window);
    }
    return {};
}

// Returns whether the inspector is open after the call.
Result<bool> GtkBackend::toggle_devtools(WindowId id) {
    auto* record = find(id);
    if (record == nullptr) {
        return fail("the window is gone");
    }
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(record->view);
    // The inspector has a page of its own exactly while it is open, attached or in its own
    // window, however it was opened or closed.
    if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
        webkit_web_inspector_close(inspector);
        return false;
    }
    webkit_web_inspector_show(inspector);
    return true;
}

} // namespace vonu::shell::gtk

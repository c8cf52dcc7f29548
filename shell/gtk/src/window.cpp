// Toplevel windows: creation from a window record, the user's close, focus and geometry, and the
// window requests of the shell.
#include <gdk/gdkx.h>

#include "gtk_backend.hpp"

namespace vonu::shell::gtk {
namespace {

struct SignalContext {
    GtkBackend* backend;
    WindowId id;
};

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

void on_destroy(GtkWidget* /*widget*/, gpointer data) {
    auto* context = static_cast<SignalContext*>(data);
    auto* backend = context->backend;
    const WindowId id = context->id;
    auto* record = backend->find(id);
    if (record == nullptr) {
        return;
    }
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

void free_signal_context(gpointer data, GClosure* /*closure*/) { delete static_cast<SignalContext*>(data); }

template <class Fn>
void connect(gpointer instance, const char* signal, Fn handler, GtkBackend* backend, WindowId id) {
    g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), new SignalContext{backend, id},
                          free_signal_context, GConnectFlags{});
}

void set_icon(GtkWindow* window, const Image& image) {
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

Result<WindowId> GtkBackend::create_window(const CreateWindow& request, WindowEvents events) {
    const WindowConfig& config = request.config;
    auto* view = make_web_view();
    if (view == nullptr) {
        return fail("failed to create the web view");
    }
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
    gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(window, config.decorations ? TRUE : FALSE);
    gtk_window_set_deletable(window, config.closable ? TRUE : FALSE);
    gtk_window_set_keep_above(window, config.always_on_top ? TRUE : FALSE);
    gtk_window_set_keep_below(window, config.always_on_bottom ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_accept_focus(window, config.focusable ? TRUE : FALSE);
    gtk_window_set_focus_on_map(window, config.focus ? TRUE : FALSE);
    if (config.min_width || config.min_height || config.max_width || config.max_height) {
        GdkGeometry geometry{};
        int hints = 0;
        if (config.min_width || config.min_height) {
            geometry.min_width = static_cast<int>(config.min_width.value_or(0));
            geometry.min_height = static_cast<int>(config.min_height.value_or(0));
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (config.max_width || config.max_height) {
            geometry.max_width = static_cast<int>(config.max_width.value_or(G_MAXSHORT));
            geometry.max_height = static_cast<int>(config.max_height.value_or(G_MAXSHORT));
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    }
    if (config.x && config.y) {
        gtk_window_move(window, static_cast<int>(*config.x), static_cast<int>(*config.y));
    } else if (config.center) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    if (request.icon) {
        set_icon(window, *request.icon);
    }
    // A menu bar, when the window gets one, goes above the page.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(widget), box);
    gtk_widget_show(GTK_WIDGET(view));
    gtk_widget_show(box);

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

    webkit_web_view_load_uri(view, request.url.c_str());
    if (config.maximized) {
        gtk_window_maximize(window);
    }
    if (config.fullscreen) {
        gtk_window_fullscreen(window);
    }
    if (config.visible) {
        gtk_widget_show(widget);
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
            if (XQueryTree(xdisplay, focus, &root, &parent, &children, &count) == 0) {
                break;
            }
            if (children != nullptr) {
                XFree(children);
            }
            if (parent == root) {
                break;
            }
            focus = parent;
        }
        return false;
    }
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
    gtk_window_get_size(window, &width, &height);
    if (change.size && change.size->width >= 1 && change.size->height >= 1) {
        width = static_cast<int>(change.size->width);
        height = static_cast<int>(change.size->height);
        gtk_window_resize(window, width, height);
    }
    if (change.position) {
        // A window saved on a monitor that is gone would open out of reach.
        const GdkRectangle wanted{static_cast<int>(change.position->x), static_cast<int>(change.position->y),
                                  std::max(width, 1), std::max(height, 1)};
        GdkDisplay* display = gtk_widget_get_display(record->window);
        bool on_screen = false;
        for (int i = 0; i < gdk_display_get_n_monitors(display) && !on_screen; ++i) {
            GdkRectangle area{};
            gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
            on_screen = gdk_rectangle_intersect(&wanted, &area, nullptr) != FALSE;
        }
        if (on_screen) {
            gtk_window_move(window, wanted.x, wanted.y);
        }
    }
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

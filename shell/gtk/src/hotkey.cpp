// Global hot keys: on an X11 display a grab of the physical key; on Wayland, or when another
// program holds the key on X11, the desktop portal.
#include <gdk/gdkx.h>

#include "gtk_backend.hpp"

namespace vonu::shell::gtk {

Result<> GtkBackend::register_hotkey(const HotKey& key, std::function<void(HotKeyState)> handler) {
    GdkDisplay* display = gdk_display_get_default();
    if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
        if (!m_x11_hotkeys) {
            m_x11_hotkeys = std::make_unique<X11HotKeys>(display);
        }
        auto grabbed = m_x11_hotkeys->grab(key, handler);
        if (grabbed) {
            return grabbed;
        }
        // The desktop may still hand out the key through its portal, where it has one.
        if (auto bound = m_portal_hotkeys.bind(key, std::move(handler)); bound) {
            return bound;
        }
        return grabbed;
    }
    return m_portal_hotkeys.bind(key, std::move(handler));
}

Result<> GtkBackend::unregister_hotkey(const HotKey& key) {
    if (m_x11_hotkeys && m_x11_hotkeys->release(key)) {
        return {};
    }
    return m_portal_hotkeys.release(key);
}

} // namespace vonu::shell::gtk

// Internal to the GTK backend: the two roads to a system-wide hot key. On X11 the physical key is
// grabbed on the root window; elsewhere (Wayland) the desktop portal's GlobalShortcuts binds it.
//
// Main thread only. Handlers run on the main thread.
#pragma once

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gobject_ptr.hpp"
#include "vonu/shell/backend.hpp"

namespace vonu::shell::gtk {

using HotKeyHandler = std::function<void(HotKeyState)>;

// Key grabs on an X11 display, by key code: the key in the position the hot key names, whatever
// the layout types there, with every state of Caps Lock and Num Lock.
class X11HotKeys {
public:
    explicit X11HotKeys(GdkDisplay* display);
    ~X11HotKeys();
    X11HotKeys(const X11HotKeys&) = delete;
    X11HotKeys& operator=(const X11HotKeys&) = delete;

    // Fails when the key has no place on this keyboard or another program holds the combination.
    Result<> grab(const HotKey& key, HotKeyHandler handler);
    // Fails when this hot key was not grabbed here.
    Result<> release(const HotKey& key);

private:
    struct Grab;
    static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent* event, gpointer data);
    void ungrab(const Grab& grab);

    GdkDisplay* m_display;
    GdkWindow* m_root;
    std::vector<std::shared_ptr<Grab>> m_grabs;
};

// Shortcuts bound through org.freedesktop.portal.GlobalShortcuts: one session per hot key, with
// the hot key as its preferred trigger; the portal's Activated and Deactivated are press and
// release.
class PortalHotKeys {
public:
    PortalHotKeys();
    ~PortalHotKeys();
    PortalHotKeys(const PortalHotKeys&) = delete;
    PortalHotKeys& operator=(const PortalHotKeys&) = delete;

    // Waits for the portal's answer, and for the user's where the desktop asks. Fails without a
    // session bus or portal, when the user declines or when no answer comes in time.
    Result<> bind(const HotKey& key, HotKeyHandler handler);
    Result<> release(const HotKey& key);

    // One bound hot key, reached by the portal's signals.
    struct Binding;

private:
    void close(Binding& binding);

    GObjectPtr<GDBusConnection> m_bus;
    std::vector<std::unique_ptr<Binding>> m_bindings;
    std::uint64_t m_next = 0;
};

// The portal's text for a hot key ("LOGO+SHIFT+a"); fails for a key it cannot name.
Result<std::string> portal_trigger(const HotKey& key);

} // namespace vonu::shell::gtk

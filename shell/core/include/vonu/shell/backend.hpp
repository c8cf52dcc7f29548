// The platform interface under the shell: one implementation per platform (GTK/WebKitGTK) plus
// an in-memory one for tests. The shell core owns exactly one backend.
//
// Threading: unless a member says otherwise it must be called on the main thread, the thread
// that called init(). post() may be called from any thread. Callbacks that the backend makes
// into the core (WindowEvents, SchemeHandler) arrive on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vonu/shell/config.hpp"
#include "vonu/shell/error.hpp"
#include "vonu/shell/tray.hpp"

namespace vonu::shell {

using WindowId = std::uint64_t;

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Position {
    double x = 0;
    double y = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

// A window's placement and state: outer position, inner size and the state flags.
struct WindowGeometry {
    Position position;
    Size size;
    bool maximized = false;
    bool fullscreen = false;
    bool decorated = true;
    bool visible = true;
    friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

// The parts of a window's geometry to change; unset members stay as they are.
struct WindowGeometryChange {
    std::optional<Position> position;
    std::optional<Size> size;
    std::optional<bool> maximized;
    std::optional<bool> fullscreen;
    std::optional<bool> decorated;
    std::optional<bool> visible;
};

// A display as the platform reports it, in physical pixels.
struct Monitor {
    std::string name;
    Position position;
    Size size;
    double scale_factor = 1;
    // The part that panels and docks leave free, when the platform knows it.
    std::optional<Position> work_position;
    std::optional<Size> work_size;
    bool primary = false;
    friend bool operator==(const Monitor&, const Monitor&) = default;
};

// What only the platform knows about a window beyond its geometry. Positions and sizes are
// physical pixels.
struct WindowDetails {
    Position inner_position;
    Size outer_size;
    double scale_factor = 1;
    // "light" or "dark" when the platform says which.
    std::optional<std::string> theme;
    bool always_on_top = false;
    bool closable = true;
    bool decorated = true;
    bool enabled = true;
    bool fullscreen = false;
    bool maximizable = true;
    bool maximized = false;
    bool minimizable = true;
    bool minimized = false;
    bool resizable = true;
};

// What the backend reports about a window back to the core.
struct WindowEvents {
    // The user asked to close the window (close button, window manager). Return true to let
    // it close, false to keep it.
    std::function<bool()> close_requested;
    // The window is gone; its id is invalid from here on.
    std::function<void()> destroyed;
    std::function<void(bool focused)> focus_changed;
    std::function<void()> moved_or_resized;
    // The window's web view committed to a new page: what the old page registered is gone.
    std::function<void()> navigated;
    // The page finished loading.
    std::function<void(std::string url)> page_loaded;
    // The window's top-level document is to show `uri`, or a page asks for a new window with it
    // (`new_window`); `user` is true when the user's own action (a click) asked for it. Return
    // false to cancel. Without a handler every navigation goes ahead and no new window opens.
    std::function<bool(const std::string& uri, bool new_window, bool user)> navigation_requested;
    // A download starts while the window shows `page_uri`; return the path to save it to (which
    // must not exist yet), or nothing to cancel it. Without a handler downloads are cancelled.
    std::function<std::optional<std::string>(const std::string& page_uri, const std::string& suggested_name)>
        download_requested;
};

// A request of a page to one of the shell's own schemes.
struct SchemeRequest {
    WindowId window = 0;
    std::string uri;
    std::string method;
    // Header names in lower case.
    std::map<std::string, std::string> headers;
    std::vector<std::uint8_t> body;
};

struct SchemeResponse {
    int status = 200;
    std::string content_type;
    std::map<std::string, std::string> headers;
    std::vector<std::uint8_t> body;
};

// Answers a scheme request; callable once, from any thread.
using SchemeResponder = std::function<void(SchemeResponse)>;

struct SchemeHandlers {
    // The page's own scheme (serves the embedded page).
    std::function<SchemeResponse(const SchemeRequest&)> asset;
    // The page-to-shell call channel; the handler answers through the responder, possibly later
    // and from another thread.
    std::function<void(SchemeRequest, SchemeResponder)> ipc;
};

struct BackendOptions {
    // Scheme of the page's own origin ("<scheme>://localhost/...").
    std::string asset_scheme;
    // Scheme of the page-to-shell channel.
    std::string ipc_scheme;
    // A script every page of the shell's own origin gets before its own scripts run.
    std::string bridge_script;
    // In a development build, the origin ("http://host:port") of the server the pages come from:
    // its pages get the bridge script too. Empty otherwise.
    std::string dev_origin;
    // The web view's persistent data (local storage, cookies) lives here.
    std::string data_directory;
    SchemeHandlers schemes;
};

// Changes to a tray icon made earlier; unset members stay as they are.
struct TrayChange {
    std::optional<std::string> title;
    std::optional<std::string> tooltip;
    std::optional<bool> visible;
    // 8-bit RGBA pixels and their width (the height follows).
    std::optional<std::pair<std::vector<std::uint8_t>, std::uint32_t>> icon;
    // Replaces the whole menu; its items report to the icon's menu-event handler.
    std::optional<Menu> menu;
    // The directory the icon's images are written to from now on (an absolute path), for a
    // platform that hands its tray images over as files; empty goes back to the backend's own.
    std::optional<std::string> temp_dir_path;
    std::optional<bool> icon_as_template;
    std::optional<bool> show_menu_on_left_click;
};

// Gets the id of a chosen menu item.
using MenuActivated = std::function<void(const std::string& item_id)>;

struct CreateWindow {
    WindowConfig config;
    // The address the web view loads.
    std::string url;
    std::optional<Image> icon;
    // The window this one belongs to (kept above it, closed with it by the window manager).
    std::optional<WindowId> parent;
};

class Backend {
public:
    virtual ~Backend() = default;

    // Connects to the display and prepares the main loop; the calling thread becomes the main
    // thread. Fails (for example without a display) with the platform's reason.
    virtual Result<> init(const BackendOptions& options) = 0;
    // Runs the main loop until quit(); returns quit's code.
    virtual int run() = 0;
    virtual void quit(int code) = 0;
    // Runs a task on the main loop; any thread. A task posted after the loop ended is destroyed
    // without running.
    virtual void post(std::function<void()> task) = 0;
    // Any thread.
    virtual bool is_main_thread() const = 0;

    virtual Result<WindowId> create_window(const CreateWindow& request, WindowEvents events) = 0;
    virtual Result<> show(WindowId id) = 0;
    virtual Result<> hide(WindowId id) = 0;
    virtual Result<> set_focus(WindowId id) = 0;
    virtual Result<> unminimize(WindowId id) = 0;
    virtual Result<> close(WindowId id) = 0;
    virtual Result<bool> is_visible(WindowId id) = 0;
    virtual Result<bool> is_focused(WindowId id) = 0;
    virtual Result<std::string> title(WindowId id) = 0;
    virtual Result<Size> inner_size(WindowId id) = 0;
    virtual Result<> open_devtools(WindowId id) = 0;
    // Runs a script in the window's page, fire and forget.
    virtual Result<> evaluate_script(WindowId id, const std::string& script) = 0;
    // A tray icon with its menu; kept until the process ends.
    virtual Result<> create_tray(const TrayOptions& options, TrayEvents events) = 0;
    // A system-wide hot key; fails when another program holds it or the session allows none.
    virtual Result<> register_hotkey(const HotKey& key, std::function<void(HotKeyState)> handler) = 0;
    virtual Result<> unregister_hotkey(const HotKey& key) = 0;

    // The window's geometry, and changing it. A position that lies on no monitor is not applied.
    virtual Result<WindowGeometry> geometry(WindowId /*id*/) {
        return fail("window geometry is not supported");
    }
    virtual Result<> set_geometry(WindowId /*id*/, const WindowGeometryChange& /*change*/) {
        return fail("window geometry is not supported");
    }

    virtual Result<WindowDetails> window_details(WindowId /*id*/) {
        return fail("window details are not supported");
    }
    virtual Result<std::vector<Monitor>> monitors() { return fail("monitors are not supported"); }
    // The pointer's position on the screen, physical pixels.
    virtual Result<Position> cursor_position() { return fail("the cursor position is not supported"); }
    virtual Result<> update_tray(const std::string& /*id*/, const TrayChange& /*change*/) {
        return fail("tray icons cannot be changed here");
    }
    // Shows a menu at the pointer over the window; `activated` gets the id of a chosen item.
    virtual Result<> popup_menu(WindowId /*id*/, const Menu& /*menu*/,
                                std::function<void(const std::string&)> /*activated*/) {
        return fail("menus cannot pop up here");
    }
    // Draws a menu bar at the top of the window, above its web view, in place of the app menu;
    // no menu takes the window's own bar away (the app menu shows again). Setting a menu again
    // redraws the bar with its current entries.
    virtual Result<> set_window_menu(WindowId /*id*/, std::optional<Menu> /*menu*/,
                                     MenuActivated /*activated*/) {
        return fail("menu bars are not supported here");
    }
    // The menu bar of every window that has no window menu of its own, windows made later
    // included; no menu takes it away.
    virtual Result<> set_app_menu(std::optional<Menu> /*menu*/, MenuActivated /*activated*/) {
        return fail("menu bars are not supported here");
    }
    // Opens the page inspector when it is closed and closes it when it is open; true when it
    // is open afterwards.
    virtual Result<bool> toggle_devtools(WindowId id) {
        if (auto opened = open_devtools(id); !opened) {
            return std::unexpected(opened.error());
        }
        return true;
    }

    // Runs a script and reports its value as JSON text (on the main thread, later).
    virtual void evaluate_script_for_result(WindowId id, const std::string& script,
                                            std::function<void(Result<std::string>)> done) = 0;
};

} // namespace vonu::shell

// Internal to the GTK backend.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "gobject_ptr.hpp"
#include "hotkeys.hpp"
#include "status_item.hpp"
#include "vonu/shell/backend.hpp"

namespace vonu::shell::gtk {

struct GtkWindowRecord {
    WindowId id = 0;
    GtkWidget* window = nullptr; // owned by GTK (toplevel)
    WebKitWebView* view = nullptr; // child of box
    GtkWidget* box = nullptr;      // child of window: the menu bar, if any, above the view
    GtkWidget* menu_bar = nullptr;
    GtkAccelGroup* menu_accelerators = nullptr; // owned; the menu bar's shortcuts
    // The bar shows a window menu of its own rather than the app menu.
    bool own_menu = false;
    WindowEvents events;
    bool destroyed = false;
    // Wishes the window manager may not report back (without one, none are).
    bool always_on_top = false;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    // Addresses the page asked for lately and whether the user's own action asked for each.
    std::vector<std::pair<std::string, bool>> recent_navigations;
    // The address of the document the window shows.
    std::string committed_uri;

    GtkWindowRecord() = default;
    GtkWindowRecord(const GtkWindowRecord&) = delete;
    GtkWindowRecord& operator=(const GtkWindowRecord&) = delete;
    // The window keeps its own reference to the group while it goes.
    ~GtkWindowRecord() {
        if (menu_accelerators != nullptr) {
            g_object_unref(menu_accelerators);
        }
    }
};

class GtkBackend final : public Backend {
public:
    GtkBackend();
    ~GtkBackend() override;

    Result<> init(const BackendOptions& options) override;
    int run() override;
    void quit(int code) override;
    void post(std::function<void()> task) override;
    bool is_main_thread() const override;

    Result<WindowId> create_window(const CreateWindow& request, WindowEvents events) override;
    Result<> show(WindowId id) override;
    Result<> hide(WindowId id) override;
    Result<> set_focus(WindowId id) override;
    Result<> unminimize(WindowId id) override;
    Result<> close(WindowId id) override;
    Result<bool> is_visible(WindowId id) override;
    Result<bool> is_focused(WindowId id) override;
    Result<std::string> title(WindowId id) override;
    Result<Size> inner_size(WindowId id) override;
    Result<> open_devtools(WindowId id) override;
    Result<WindowGeometry> geometry(WindowId id) override;
    Result<> set_geometry(WindowId id, const WindowGeometryChange& change) override;
    Result<WindowDetails> window_details(WindowId id) override;
    Result<std::vector<Monitor>> monitors() override;
    Result<Position> cursor_position() override;
    Result<> update_tray(const std::string& id, const TrayChange& change) override;
    Result<> popup_menu(WindowId id, const Menu& menu, std::function<void(const std::string&)> activated) override;
    Result<> set_window_menu(WindowId id, std::optional<Menu> menu, MenuActivated activated) override;
    Result<> set_app_menu(std::optional<Menu> menu, MenuActivated activated) override;
    Result<bool> toggle_devtools(WindowId id) override;
    Result<> evaluate_script(WindowId id, const std::string& script) override;
    Result<> create_tray(const TrayOptions& options, TrayEvents events) override;
    Result<> register_hotkey(const HotKey& key, std::function<void(HotKeyState)> handler) override;
    Result<> unregister_hotkey(const HotKey& key) override;
    void evaluate_script_for_result(WindowId id, const std::string& script,
                                    std::function<void(Result<std::string>)> done) override;

    // Web engine side (webview.cpp).
    Result<> init_web_context();
    WebKitWebView* make_web_view();
    void handle_scheme_request(WebKitURISchemeRequest* request, bool ipc);
    std::optional<WindowId> window_of(WebKitWebView* view) const;
    // Puts the view's navigations to its window's handler, and downloads to theirs (navigation.cpp).
    void watch_navigation(WebKitWebView* view, WindowId id);
    void watch_downloads();

    GtkWindowRecord* find(WindowId id);
    StatusItem* find_tray(const std::string& id);
    // Replaces the window's menu bar; no menu leaves the window without one (menu.cpp).
    void draw_menu_bar(GtkWindowRecord& record, const Menu* menu, const std::shared_ptr<MenuActivated>& activated);
    void forget(WindowId id);

    BackendOptions m_options;
    std::thread::id m_main_thread;
    GMainLoop* m_loop = nullptr;
    int m_exit_code = 0;
    bool m_running = false;
    GObjectPtr<WebKitWebContext> m_context;
    std::map<WindowId, std::unique_ptr<GtkWindowRecord>> m_windows;
    WindowId m_next_id = 1;
    // Tray icons live until the process ends.
    std::vector<std::unique_ptr<StatusItem>> m_trays;
    std::vector<gpointer> m_tray_accelerators;
    // Per tray id: its menu-event handler, which every menu the icon gets reports to.
    std::map<std::string, std::shared_ptr<MenuActivated>> m_tray_menu_events;
    // The bar of every window without a window menu of its own.
    std::optional<Menu> m_app_menu;
    std::shared_ptr<MenuActivated> m_app_menu_activated;
    // Hot keys by the road the session offers; made when the first hot key is registered.
    std::unique_ptr<X11HotKeys> m_x11_hotkeys;
    PortalHotKeys m_portal_hotkeys;
    // The menu that popped up last; replaced by the next one.
    GObjectPtr<GtkWidget> m_popup;
};

} // namespace vonu::shell::gtk

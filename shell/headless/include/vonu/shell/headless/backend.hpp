// An in-memory backend for fast, deterministic tests of product logic: windows are records,
// scripts are collected, nothing is drawn. It records what the shell asked of it and can be told
// to fail a creation or every query.
//
// Threading: like every backend, used from the main thread (the thread that called init()) except
// post(), which queues a task for run() or run_pending().
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vonu/shell/backend.hpp"

namespace vonu::shell::headless {

struct HeadlessWindow {
    WindowId id = 0;
    std::string label;
    CreateWindow request;
    WindowEvents events;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool devtools_open = false;
    // The window's own menu bar (its window menu) and the handler of its items.
    std::optional<Menu> window_menu;
    MenuActivated window_menu_activated;
    std::vector<std::string> scripts;
    // Position, size and state flags; `visible` above is the visibility.
    WindowGeometry geometry;
};

class HeadlessBackend final : public Backend {
public:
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
    Result<bool> toggle_devtools(WindowId id) override;
    Result<> set_window_menu(WindowId id, std::optional<Menu> menu, MenuActivated activated) override;
    Result<> set_app_menu(std::optional<Menu> menu, MenuActivated activated) override;
    Result<WindowGeometry> geometry(WindowId id) override;
    Result<> set_geometry(WindowId id, const WindowGeometryChange& change) override;
    Result<WindowDetails> window_details(WindowId id) override;
    Result<std::vector<Monitor>> monitors() override;
    Result<Position> cursor_position() override;
    Result<> update_tray(const std::string& id, const TrayChange& change) override;
    Result<> popup_menu(WindowId id, const Menu& menu, std::function<void(const std::string&)> activated) override;
    Result<> evaluate_script(WindowId id, const std::string& script) override;
    Result<> create_tray(const TrayOptions& options, TrayEvents events) override;
    Result<> register_hotkey(const HotKey& key, std::function<void(HotKeyState)> handler) override;
    Result<> unregister_hotkey(const HotKey& key) override;
    void evaluate_script_for_result(WindowId id, const std::string& script,
                                    std::function<void(Result<std::string>)> done) override;

    // --- test controls ---
    // The next create_window fails with this text.
    void fail_next_creation(std::string message) { m_fail_creation = std::move(message); }
    // Every is_visible / is_focused fails while set.
    void fail_queries(bool fail) { m_fail_queries = fail; }
    // Fails init() as a missing display would.
    void fail_init(std::string message) { m_fail_init = std::move(message); }
    // Runs queued tasks until none is left; returns how many ran.
    std::size_t run_pending();
    // The user minimises a window / clicks its close button.
    void user_minimize(const std::string& label);
    void user_close(const std::string& label);
    // Another application takes the focus.
    void focus_elsewhere();
    // The user moves or resizes a window (the window reports it like a real one).
    void user_set_geometry(const std::string& label, const WindowGeometryChange& change);

    HeadlessWindow* window(const std::string& label);
    // The displays and the pointer; one 1920 x 1080 primary display and the pointer at 0,0
    // unless a test says otherwise.
    void set_monitors(std::vector<Monitor> monitors) { m_monitors = std::move(monitors); }
    void set_cursor_position(Position position) { m_cursor = position; }
    // The menu that popped up last and the item handler that came with it.
    const std::optional<Menu>& popped_up_menu() const { return m_popup; }
    void choose_popup_item(const std::string& id) {
        if (m_popup_activated) {
            m_popup_activated(id);
        }
    }
    // The menu bar a window shows: its window menu, else the app menu; null for none.
    const Menu* menu_bar(const std::string& label);
    // The user chooses an item of a window's menu bar.
    void choose_menu_bar_item(const std::string& label, const std::string& id);
    // Tray icons made so far, by id, and test controls for them. Later changes land in
    // `options` (menu, flags) as they would on the platform's icon.
    struct Tray {
        TrayOptions options;
        TrayEvents events;
        bool visible = true;
        // The pixels of the last icon change.
        std::vector<std::uint8_t> icon;
        // Where the icon's images go; empty for the backend's own directory.
        std::string temp_dir_path;
    };
    std::map<std::string, Tray>& trays() { return m_trays; }
    void fail_trays(bool fail) { m_fail_trays = fail; }
    // Hot keys: registered ones, a held key no one may take, and a key press.
    const std::vector<HotKey>& hotkeys() const { return m_hotkey_order; }
    void hold_hotkey_elsewhere(HotKey key) { m_held_elsewhere.push_back(std::move(key)); }
    bool press_hotkey(const HotKey& key, HotKeyState state);
    const BackendOptions& options() const { return m_options; }
    // Every request in order, e.g. "create popout-chat", "show main", "hide popout-chat".
    const std::vector<std::string>& log() const { return m_log; }
    void clear_log() { m_log.clear(); }
    std::optional<int> quit_code() const { return m_quit_code; }

private:
    HeadlessWindow* find(WindowId id);
    void destroy(WindowId id);

    BackendOptions m_options;
    std::thread::id m_main_thread;
    std::map<WindowId, HeadlessWindow> m_windows;
    WindowId m_next_id = 1;
    std::vector<std::string> m_log;
    std::optional<std::string> m_fail_creation;
    std::optional<std::string> m_fail_init;
    bool m_fail_queries = false;
    std::optional<int> m_quit_code;

    std::vector<Monitor> m_monitors{Monitor{.name = "headless-0",
                                            .position = {0, 0},
                                            .size = {1920, 1080},
                                            .scale_factor = 1,
                                            .work_position = Position{0, 0},
                                            .work_size = Size{1920, 1040},
                                            .primary = true}};
    Position m_cursor;
    std::optional<Menu> m_popup;
    std::function<void(const std::string&)> m_popup_activated;
    std::optional<Menu> m_app_menu;
    MenuActivated m_app_menu_activated;

    std::map<std::string, Tray> m_trays;
    bool m_fail_trays = false;
    std::vector<HotKey> m_hotkey_order;
    std::vector<std::pair<HotKey, std::function<void(HotKeyState)>>> m_hotkeys;
    std::vector<HotKey> m_held_elsewhere;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
};

} // namespace vonu::shell::headless

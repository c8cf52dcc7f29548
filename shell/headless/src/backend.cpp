/*
 * Implements the in-memory backend. Most requests append a line to m_log and edit a HeadlessWindow
 * kept in m_windows by id, while the test controls edit the same records to imitate the user and
 * fire the window's events. Tasks from post() wait in a mutex-guarded deque, drained either by
 * run() until quit() sets a code or synchronously by run_pending(). Lookups go through find() by
 * id or window() by label. The fail switches make the matching calls return fail() instead of
 * touching any state.
 */
#include "vonu/shell/headless/backend.hpp"

#include <algorithm>

namespace vonu::shell::headless {

// A failed init stores neither the options nor a thread id. The default std::thread::id matches no
// thread, so is_main_thread() then returns false everywhere.
Result<> HeadlessBackend::init(const BackendOptions& options) {
    if (m_fail_init) {
        return fail(*m_fail_init);
    }
    m_options = options;
    m_main_thread = std::this_thread::get_id();
    return {};
}

// The loop stops at its next check once a code is set. Tasks still queued at that point never run,
// because they are cleared before returning.
int HeadlessBackend::run() {
    while (!m_quit_code) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return !m_tasks.empty() || m_quit_code.has_value(); });
            // The wait only ends with an empty queue when a quit code is set, so breaking here
            // leaves m_quit_code holding a value for the return below.
            if (m_tasks.empty()) {
                break;
            }
            // The task is moved out and run after the lock is released, so a task may call post()
            // or quit() without blocking on m_mutex.
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
    }
    std::lock_guard lock(m_mutex);
    m_tasks.clear();
    return *m_quit_code;
}

void HeadlessBackend::quit(int code) {
    {
        std::lock_guard lock(m_mutex);
        m_quit_code = code;
    }
    // Only the code is written under the lock. notify_all wakes a run() blocked in its wait so it
    // can see the code and return.
    m_log.push_back("quit " + std::to_string(code));
    m_wake.notify_all();
}

void HeadlessBackend::post(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_all();
}

bool HeadlessBackend::is_main_thread() const { return std::this_thread::get_id() == m_main_thread; }

// Ignores any quit code. Because it loops until the queue is empty, tasks posted by a running task
// also run in this call; a task that posts one more gives a count of 2.
std::size_t HeadlessBackend::run_pending() {
    std::size_t count = 0;
    while (true) {
        std::function<void()> task;
        {
            std::lock_guard lock(m_mutex);
            if (m_tasks.empty()) {
                return count;
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
        ++count;
    }
}

HeadlessWindow* HeadlessBackend::find(WindowId id) {
    auto it = m_windows.find(id);
    return it == m_windows.end() ? nullptr : &it->second;
}

HeadlessWindow* HeadlessBackend::window(const std::string& label) {
    for (auto& [id, window] : m_windows) {
        if (window.label == label) {
            return &window;
        }
    }
    return nullptr;
}

// The "create" line is logged even when creation fails. std::exchange clears the failure message,
// so only one creation fails per call to fail_next_creation. Ids start at 1 and are never reused,
// and a missing x or y becomes 0.
Result<WindowId> HeadlessBackend::create_window(const CreateWindow& request, WindowEvents events) {
    m_log.push_back("create " + request.config.label);
    if (auto message = std::exchange(m_fail_creation, std::nullopt)) {
        return fail(*message);
    }
    const WindowId id = m_next_id++;
    HeadlessWindow window{.id = id,
                          .label = request.config.label,
                          .request = request,
                          .events = std::move(events),
                          .visible = request.config.visible,
                          .focused = false,
                          .minimized = false,
                          .devtools_open = false,
                          .scripts = {},
                          .geometry = {
                              .position = {request.config.x.value_or(0), request.config.y.value_or(0)},
                              .size = {request.config.width, request.config.height},
                              .maximized = request.config.maximized,
                              .fullscreen = request.config.fullscreen,
                              .decorated = request.config.decorations,
                              .visible = request.config.visible,
                          }};
    // A visible window that asks for focus takes it from all others. A hidden window never starts
    // focused.
    if (window.visible && request.config.focus) {
        focus_elsewhere();
        window.focused = true;
    }
    m_windows.emplace(id, std::move(window));
    return id;
}

Result<> HeadlessBackend::show(WindowId id) {
    auto* window = find(id);
    if (window == nullptr) {
        return fail("window is gone");
    }
    m_log.push_back("show " + window->label);
    window->visible = true;
    return {};
}

Result<> HeadlessBackend::hide(WindowId id) {
    auto* window = find(id);
    if (window == nullptr) {
        return fail("window is gone");
    }
    m_log.push_back("hide " + window->label);
    window->visible = false;
    window->focused = false;
    return {};
}

// The request is logged even for a hidden window, but only a visible one takes the focus.
Result<> HeadlessBackend::set_focus(WindowId id) {
    auto* window = find(id);
    if (window == nullptr) {
        return fail("window is gone");
    }
    m_log.push_back("focus " + window->label);
    if (window->visible) {
        focus_elsewhere();
        window->focused = true;
    }
    return {};
}

Result<> HeadlessBackend::unminimize(WindowId id) {
    auto* window = find(id);
    if (window == nullptr) {
        return fail("window is gone");
    }
    m_log.push_back("unminimize " + window->label);
    window->minimized = false;
    return {};
}

// A close_requested handler can veto by returning false. Without a handler, the window is
// destroyed at once.
Result<> HeadlessBackend::close(WindowId id) {
    auto* window = find(id);
    if (window == nullptr) {
        return fail("window is gone");
    }
    m_log.push_back("close " + window->label);
    if (!window->events.close_requested || window->events.close_requested()) {
        destroy(id);
    }
    return {};
}

// extract removes the record before the destroyed handler runs. A lookup of this id inside the
// handler therefore finds nothing.
void HeadlessBackend::destroy(WindowId id) {
    auto node = m_windows.extract(id);
    if (node && node.mapped().events.destroyed) {
        node.mapped().events.destroyed();
    }
}

// A minimised window reads as not visible even while its visible flag is set.
Result<bool> HeadlessBackend::is_visible(WindowId id) {
    auto* window = find(id);
    if (window == nullptr || m_fail_queries) {
        return fail("visibility query failed");
    }
    return window->visible && !window->minimized;
}

Result<bool> HeadlessBackend::is_focused(WindowId id) {
    auto* window = find(id);
    if (window == nullptr || m_fail_queries) {
        return fail("focus query failed");
    }
    return window->focused;
}

Result<std::string> HeadlessBackend::title(WindowId id) {
    auto* window = find(id);
    if (window == nullptr) {
        return fail("window is gone");
    }
    return window->request.config.title;
}

// Answers the size from the creation request, not geometry.size, so set_geometry does not change
// it.
Result<Size> HeadlessBackend::inner_size(WindowId id) {
    auto* window = find(id);
    if (window == nullptr) {
        return fail("window is gone");
    }
    return Size{window->request.config.width, window->request.config.height};
}

Result<> HeadlessBackend::open_devtools(WindowId id) {
    auto* window = find(id);
    if (window == nullptr) {
        return fail("window is gone");
    }
    m_log.push_back("devtools " + window->label);
    window->devtools_open = true;
    return {};
}

// Returns the new state. Opening goes through open_devtools and logs "devtools <label>"; closing
// logs "devtools closed <label>".
Result<bool> HeadlessBackend::toggle_devtools(WindowId id) {
    auto* window = find(id);
    if (window == nullptr) {
        return fail("window is gone");
    }
    if (!window->devtools_open) {
        if (auto opened = open_devtools(id); !opened) {
            return std::unexpected(opened.error());
        }
        return true;
    }
    m_log.push_back("devtools closed " + window->label);
    window->devtools_open = false;
    return false;
}

Result<> HeadlessBackend::set_window_menu(WindowId id, std::optional<Menu> menu, MenuActivated activated) {
    auto* window = find(id);
    if (window == nullptr) {
        return fail("window is gone");
    }
    m_log.push_back("window menu " + window->label);
    window->window_menu = std::move(menu);
    // The handler is dropped along with the menu, so choose_menu_bar_item falls back to the app
    // menu's handler.
    window->window_menu_activated = window->window_menu ? std::move(activated) : nullptr;
    return {};
}

Result<> HeadlessBackend::set_app_menu(std::optional<Menu> menu, MenuActivated activated) {
    m_log.push_back("app menu");
    m_app_menu = std::move(menu);
    m_app_menu_activated = m_app_menu ? std::move(activated) : nullptr;
    return {};
}

const Menu* HeadlessBackend::menu_bar(const std::string& label) {
    auto* w = window(label);
    if (w == nullptr) {
        return nullptr;
    }
    if (w->window_menu) {
        return &*w->window_menu;
    }
    return m_app_menu ? &*m_app_menu : nullptr;
}

void HeadlessBackend::choose_menu_bar_item(const std::string& label, const std::string& id) {
    auto* w = window(label);
    if (w == nullptr) {
        return;
    }
    // Picks the handler that belongs to the same menu menu_bar() would return for this window.
    auto& activated = w->window_menu ? w->window_menu_activated : m_app_menu_activated;
    if (activated) {
        activated(id);
    }
}

// show and hide update only window->visible, so that flag overrides the stored geometry.visible.
Result<WindowGeometry> HeadlessBackend::geometry(WindowId id) {
    auto* window = find(id);
    if (window == nullptr || m_fail_queries) {
        return fail("geometry query failed");
    }
    WindowGeometry geometry = window->geometry;
    geometry.visible = window->visible;
    return geometry;
}

// Each absent field keeps its old value. The visible field lands in window->visible, which is the
// one geometry() and is_visible read.
Result<> HeadlessBackend::set_geometry(WindowId id, const WindowGeometryChange& change) {
    auto* window = find(id);
    if (window == nullptr) {
        return fail("window is gone");
    }
    m_log.push_back("geometry " + window->label);
    auto& geometry = window->geometry;
    geometry.position = change.position.value_or(geometry.position);
    geometry.size = change.size.value_or(geometry.size);
    geometry.maximized = change.maximized.value_or(geometry.maximized);
    geometry.fullscreen = change.fullscreen.value_or(geometry.fullscreen);
    geometry.decorated = change.decorated.value_or(geometry.decorated);
    window->visible = change.visible.value_or(window->visible);
    return {};
}

// The result is ignored because the window was just found by label. The moved_or_resized event
// fires after the change is applied, as a real window would report it.
void HeadlessBackend::user_set_geometry(const std::string& label, const WindowGeometryChange& change) {
    if (auto* w = window(label)) {
        (void)set_geometry(w->id, change);
        if (w->events.moved_or_resized) {
            w->events.moved_or_resized();
        }
    }
}

// Scale is always 1 and enabled always true. Theme, always on top, closable, maximizable,
// minimizable and resizable come from the creation config; decorated, fullscreen, maximized,
// position and size come from the current geometry.
Result<WindowDetails> HeadlessBackend::window_details(WindowId id) {
    auto* window = find(id);
    if (window == nullptr || m_fail_queries) {
        return fail("window details query failed");
    }
    const auto& config = window->request.config;
    const auto& geometry = window->geometry;
    return WindowDetails{.inner_position = geometry.position,
                         .outer_size = geometry.size,
                         .scale_factor = 1,
                         .theme = config.theme,
                         .always_on_top = config.always_on_top,
                         .closable = config.closable,
                         .decorated = geometry.decorated,
                         .enabled = true,
                         .fullscreen = geometry.fullscreen,
                         .maximizable = config.maximizable,
                         .maximized = geometry.maximized,
                         .minimizable = config.minimizable,
                         .minimized = window->minimized,
                         .resizable = config.resizable};
}

Result<std::vector<Monitor>> HeadlessBackend::monitors() {
    if (m_fail_queries) {
        return fail("monitor query failed");
    }
    return m_monitors;
}

// Unaffected by fail_queries, so it never fails.
Result<Position> HeadlessBackend::cursor_position() { return m_cursor; }

Result<> HeadlessBackend::popup_menu(WindowId id, const Menu& menu,
                                     std::function<void(const std::string&)> activated) {
    auto* window = find(id);
    if (window == nullptr) {
        return fail("window is gone");
    }
    m_log.push_back("popup " + window->label);
    // A copy of the menu is kept, so the caller's menu may go away. The next popup replaces both
    // the menu and its handler.
    m_popup = menu;
    m_popup_activated = std::move(activated);
    return {};
}

Result<> HeadlessBackend::evaluate_script(WindowId id, const std::string& script) {
    auto* window = find(id);
    if (window == nullptr) {
        return fail("window is gone");
    }
    window->scripts.push_back(script);
    return {};
}

// Only records the script. A present window always yields the text "null"; a missing window yields
// a failure.
void HeadlessBackend::evaluate_script_for_result(WindowId id, const std::string& script,
                                                 std::function<void(Result<std::string>)> done) {
    if (evaluate_script(id, script)) {
        done(std::string("null"));
    } else {
        done(fail("window is gone"));
    }
}

// Logged before the failure check. A tray with an existing id replaces the old record, and its
// visibility resets to true.
Result<> HeadlessBackend::create_tray(const TrayOptions& options, TrayEvents events) {
    m_log.push_back("tray " + options.id);
    if (m_fail_trays) {
        return fail("no tray here");
    }
    m_trays[options.id] = Tray{options, std::move(events)};
    return {};
}

// An unknown id fails before anything is logged. Title and tooltip are overwritten only when
// given, and only the pixels (first) of an icon change are kept.
Result<> HeadlessBackend::update_tray(const std::string& id, const TrayChange& change) {
    auto it = m_trays.find(id);
    if (it == m_trays.end()) {
        return fail("no tray icon with id " + id);
    }
    m_log.push_back("tray change " + id);
    if (change.title) {
        it->second.options.title = change.title;
    }
    if (change.tooltip) {
        it->second.options.tooltip = change.tooltip;
    }
    it->second.visible = change.visible.value_or(it->second.visible);
    if (change.temp_dir_path) {
        it->second.temp_dir_path = *change.temp_dir_path;
    }
    if (change.icon) {
        it->second.icon = change.icon->first;
    }
    auto& options = it->second.options;
    if (change.menu) {
        options.menu = *change.menu;
    }
    options.icon_as_template = change.icon_as_template.value_or(options.icon_as_template);
    options.show_menu_on_left_click = change.show_menu_on_left_click.value_or(options.show_menu_on_left_click);
    return {};
}

// Duplicates are not rejected. Registering a key twice adds two entries, and press_hotkey calls
// only the first handler.
Result<> HeadlessBackend::register_hotkey(const HotKey& key, std::function<void(HotKeyState)> handler) {
    if (std::ranges::find(m_held_elsewhere, key) != m_held_elsewhere.end()) {
        return fail("the hot key is held by another program");
    }
    m_hotkey_order.push_back(key);
    m_hotkeys.emplace_back(key, std::move(handler));
    return {};
}

// Removes every entry for the key, from both lists.
Result<> HeadlessBackend::unregister_hotkey(const HotKey& key) {
    auto removed = std::erase_if(m_hotkeys, [&](const auto& entry) { return entry.first == key; });
    std::erase(m_hotkey_order, key);
    if (removed == 0) {
        return fail("the hot key is not registered");
    }
    return {};
}

bool HeadlessBackend::press_hotkey(const HotKey& key, HotKeyState state) {
    for (auto& [registered, handler] : m_hotkeys) {
        if (registered == key) {
            handler(state);
            return true;
        }
    }
    return false;
}

// Neither logs nor fires any event; it only flips the flags.
void HeadlessBackend::user_minimize(const std::string& label) {
    if (auto* w = window(label)) {
        w->minimized = true;
        w->focused = false;
    }
}

// Behaves like close() but writes no log line, so tests can tell user closes from shell closes.
void HeadlessBackend::user_close(const std::string& label) {
    if (auto* w = window(label)) {
        if (!w->events.close_requested || w->events.close_requested()) {
            destroy(w->id);
        }
    }
}

// Clears the focus of every window, including the one about to be focused by the caller.
void HeadlessBackend::focus_elsewhere() {
    for (auto& [id, window] : m_windows) {
        window.focused = false;
    }
}

} // namespace vonu::shell::headless

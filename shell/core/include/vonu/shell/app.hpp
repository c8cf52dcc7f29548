// The shell framework: builder, application handle, windows, plugins, page-to-shell calls and
// run events.
//
// Threading: the main thread runs the backend's loop and with it every window, the setup hook,
// run events and plugin setup. AppHandle and Window may be used from any thread: requests made
// off the main thread are posted to the loop; queries made off the main thread wait for the loop
// with a deadline and fail when it passes. Invocation's resolve/reject may be called once, from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vonu/shell/backend.hpp"
#include "vonu/shell/context.hpp"
#include "vonu/shell/error.hpp"
#include "vonu/shell/tray.hpp"

namespace vonu::shell {

namespace detail {
struct AppState;
}

class AppHandle;

// Exit code with which a restart is requested; the program is started again when the exit
// goes ahead.
inline constexpr int restart_exit_code = 2147483647;

// Names a plugin may not take: the shell's own command groups use them.
inline constexpr std::string_view reserved_plugin_names[] = {
    "core", "app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"};

class ExitRequested {
public:
    explicit ExitRequested(std::optional<int> code) : m_code(code) {}
    std::optional<int> code() const { return m_code; }
    void prevent_exit() { m_prevented = true; }
    bool prevented() const { return m_prevented; }

private:
    std::optional<int> m_code;
    bool m_prevented = false;
};

// The user asked to close a window (its close button). Unless prevented, it is destroyed.
class CloseRequested {
public:
    explicit CloseRequested(std::string label) : m_label(std::move(label)) {}
    const std::string& label() const { return m_label; }
    void prevent_close() { m_prevented = true; }
    bool prevented() const { return m_prevented; }

private:
    std::string m_label;
    bool m_prevented = false;
};

struct Ready {};
// The loop has ended and the process exits with this code.
struct Exit {
    int code = 0;
};
using RunEvent = std::variant<Ready, ExitRequested, CloseRequested, Exit>;

class Window {
public:
    Window(std::shared_ptr<detail::AppState> state, std::string label);

    const std::string& label() const { return m_label; }
    Result<> show() const;
    Result<> hide() const;
    Result<> set_focus() const;
    Result<> unminimize() const;
    Result<> close() const;
    Result<bool> is_visible() const;
    Result<bool> is_focused() const;
    Result<std::string> title() const;
    Result<Size> inner_size() const;
    Result<WindowGeometry> geometry() const;
    Result<WindowDetails> details() const;
    Result<> set_geometry(WindowGeometryChange change) const;
    Result<> open_devtools() const;
    // Runs a script in the page and returns its value as JSON text. Waits for the page, so it
    // must not be called on the main thread.
    Result<std::string> evaluate(const std::string& script) const;
    // Calls a callback that this window's page registered with the bridge. With `document` (the
    // registering caller's), a page that is no longer that document ignores it.
    Result<> call_page_callback(std::uint64_t callback_id, const nlohmann::json& message,
                                std::string_view document = {}) const;
    // Sends an event to this window's page only.
    Result<> emit(std::string_view event, const nlohmann::json& payload) const;

private:
    std::shared_ptr<detail::AppState> m_state;
    std::string m_label;
};

// Who made a page-to-shell call, as the web engine reports it.
struct Caller {
    std::string window_label;
    std::string webview_label;
    // The page's origin is the shell's own (or, in a development build, the dev server's).
    bool local = false;
    std::string origin;
    // The calling document as the bridge names it (hex digits; empty when the call named none).
    // Events and callbacks for the caller are delivered to that document only.
    std::string document;
};

using InvokeBody = std::variant<nlohmann::json, std::vector<std::uint8_t>>;
using InvokeResponse = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

class Invocation {
public:
    using Reply = std::function<void(bool ok, InvokeResponse)>;
    Invocation(std::string command, InvokeBody body, Caller caller, std::vector<std::uint64_t> scope_ids,
               Reply reply);

    // The full command ("plugin:http|fetch" or an application command).
    const std::string& command() const { return m_command; }
    // For plugin commands: the part after "|"; otherwise the whole command.
    std::string_view command_name() const;
    const InvokeBody& body() const { return m_body; }
    // The JSON arguments; an empty object when the body is raw bytes.
    const nlohmann::json& args() const;
    bool has_raw_body() const { return std::holds_alternative<std::vector<std::uint8_t>>(m_body); }
    const Caller& caller() const { return m_caller; }
    // Scope ids of the grants that admitted the call, in grant order.
    const std::vector<std::uint64_t>& scope_ids() const { return m_scope_ids; }

    void resolve(InvokeResponse value);
    void reject(nlohmann::json value);
    void reject(const Error& error) { reject(nlohmann::json(error.message)); }

private:
    std::string m_command;
    InvokeBody m_body;
    Caller m_caller;
    std::vector<std::uint64_t> m_scope_ids;
    std::shared_ptr<Reply> m_reply;
};

// The shell's text for arguments that do not decode.
std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view reason);

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    // Called once while the application is built, on the main thread, in chain order.
    virtual Result<> setup(AppHandle app);
    // A page call of "plugin:<name>|<command>" that passed the access check. May answer later
    // and from any thread.
    virtual void invoke(AppHandle app, Invocation call);
    virtual void on_run_event(AppHandle app, RunEvent& event);
    // A window was created (before its page loads).
    virtual void on_window_created(AppHandle app, const Window& window);
    // A window is closing; it still exists while this runs.
    virtual void on_window_closing(AppHandle app, const Window& window);
    // The page of a window is gone: the window committed to a new document, or was destroyed.
    // What the old page started may be released (main thread).
    virtual void on_page_gone(AppHandle app, const std::string& window_label);
    // A window moved or changed its size or state (main thread).
    virtual void on_window_moved_or_resized(AppHandle app, const Window& window);
    // The user followed a web, mail or telephone link out of the app in the window, which stays
    // where it was; a plugin may hand the link to the desktop (main thread).
    virtual void on_link_leaving_app(AppHandle app, const Window& window, const std::string& url);
};

using CommandHandler = std::function<void(AppHandle app, Invocation call)>;
using SetupHook = std::function<Result<>(AppHandle app)>;
using RunEventHandler = std::function<void(AppHandle app, RunEvent& event)>;
using EventHandler = std::function<void(const nlohmann::json& payload)>;

class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<detail::AppState> state);

    std::optional<Window> get_window(std::string_view label) const;
    std::vector<Window> windows() const;
    // Creates a web-view window; the error says why the platform refused. Main thread, or
    // posted and awaited from a worker.
    Result<Window> create_window(WindowConfig config) const;
    // The displays, and the pointer's position on the screen (physical pixels).
    Result<std::vector<Monitor>> monitors() const;
    Result<Position> cursor_position() const;
    // Sends an event to every page that listens and to the shell's own listeners.
    Result<> emit(std::string_view event, const nlohmann::json& payload) const;
    // Sends an event to the pages of one window only.
    Result<> emit_to(std::string_view window_label, std::string_view event, const nlohmann::json& payload) const;
    // Whether the page of a window listens to an event now. Any thread.
    bool page_listens(std::string_view window_label, std::string_view event) const;
    // Shell-side listener; the handler runs on the main thread. Returns an id for unlisten.
    std::uint64_t listen(std::string event, EventHandler handler) const;
    void unlisten(std::uint64_t id) const;
    // Raises an exit request with this code (the run-event handler may prevent it).
    void exit(int code) const;
    void restart() const;
    // A tray icon, owned by the shell until the process ends. Handlers run on the main thread.
    Result<> add_tray(TrayOptions options, TrayEvents events) const;
    // System-wide hot keys; the handler runs on the main thread.
    Result<> register_hotkey(const HotKey& key, std::function<void(HotKeyState)> handler) const;
    Result<> unregister_hotkey(const HotKey& key) const;
    Plugin* plugin(std::string_view name) const;
    template <class T>
    T* plugin_as(std::string_view name) const {
        return dynamic_cast<T*>(plugin(name));
    }
    // Runs a task on the async runtime.
    void spawn(std::function<void()> task) const;
    // Runs a task on the main loop.
    void post(std::function<void()> task) const;
    bool is_main_thread() const;
    const AppContext& context() const;
    // The address of a page of the shell's own front end ("/chat/x" -> "<scheme>://localhost/chat/x").
    std::string app_url(std::string_view path) const;

    std::shared_ptr<detail::AppState> state() const { return m_state; }

private:
    std::shared_ptr<detail::AppState> m_state;
};

class App {
public:
    explicit App(std::shared_ptr<detail::AppState> state);
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    App(App&&) noexcept = default;
    App& operator=(App&&) noexcept = default;
    // Waits for the async runtime's running tasks, then takes the platform down. Handles held
    // elsewhere stay valid objects but reach no window any more.
    ~App();
    AppHandle handle() const;
    // Hands the thread to the loop; returns the exit code once the loop ends (a restart has
    // already replaced the process by then and never returns).
    int run(RunEventHandler handler);

private:
    std::shared_ptr<detail::AppState> m_state;
};

class Builder {
public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    // Appends a plugin; a reserved name is refused, a name already present replaces the
    // earlier plugin in its place.
    Result<> add_plugin(std::unique_ptr<Plugin> plugin);
    Builder& invoke_handler(CommandHandler handler);
    Builder& setup(SetupHook hook);
    std::vector<std::string> plugin_names() const;

    // Initialises the backend, sets the plugins up, creates the configured windows and runs the
    // setup hook.
    Result<App> build(AppContext context, std::unique_ptr<Backend> backend);

private:
    std::vector<std::unique_ptr<Plugin>> m_plugins;
    CommandHandler m_invoke_handler;
    SetupHook m_setup;
};

// Scheme of the shell's own pages and of the page-to-shell channel.
inline constexpr std::string_view asset_scheme = "vonu-app";
inline constexpr std::string_view ipc_scheme = "ipc";
inline constexpr std::string_view asset_origin = "vonu-app://localhost";

} // namespace vonu::shell

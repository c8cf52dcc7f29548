#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "app_state.hpp"
#include "bridge_script.hpp"
#include "vonu/shell/app.hpp"
#include "vonu/shell/core_plugins.hpp"
#include "vonu/shell/dispatch.hpp"
#include "vonu/shell/navigation.hpp"
#include "vonu/shell/paths.hpp"
#include "vonu/shell/resources.hpp"

namespace vonu::shell {

// ---------------------------------------------------------------------------------------------
// AppState

namespace detail {

std::string script_json(const nlohmann::json& value) {
    // Text from outside (arguments, file names, answers of servers) may hold bytes that are not
    // UTF-8; they reach the page as U+FFFD instead of failing the delivery.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string page_script(std::string_view document, std::string_view body) {
    std::string script = "(function(){var b=window.__VONU_IPC__;if(!b";
    if (!document.empty()) {
        script += "||b.documentId!==\"" + std::string(document) + "\"";
    }
    script += ")return;";
    script += body;
    script += "})();";
    return script;
}

std::optional<WindowId> AppState::window_id(std::string_view label) const {
    std::lock_guard lock(mutex);
    if (auto it = windows.find(label); it != windows.end()) {
        return it->second;
    }
    return std::nullopt;
}

std::optional<std::string> AppState::label_of(WindowId id) const {
    std::lock_guard lock(mutex);
    for (const auto& [label, window] : windows) {
        if (window == id) {
            return label;
        }
    }
    return std::nullopt;
}

void AppState::teardown() {
    runtime->shutdown();
    {
        std::lock_guard lock(mutex);
        shell_listeners.clear();
        page_listeners.clear();
        windows.clear();
    }
    backend.reset();
    plugins.clear();
    core_plugins.clear();
    invoke_handler = nullptr;
    run_handler = nullptr;
}

void AppState::dispatch_run_event(RunEvent& event) {
    auto app = handle();
    for (auto& plugin : plugins) {
        plugin->on_run_event(app, event);
    }
    if (run_handler) {
        run_handler(app, event);
    }
}

void AppState::raise_exit_request(std::optional<int> code) {
    if (exiting) {
        return;
    }
    RunEvent event = ExitRequested(code);
    dispatch_run_event(event);
    if (std::get<ExitRequested>(event).prevented()) {
        return;
    }
    exiting = true;
    backend->quit(code.value_or(0));
}

void AppState::on_page_gone(const std::string& label) {
    for (auto& plugin : plugins) {
        plugin->on_page_gone(handle(), label);
    }
}

void AppState::on_window_destroyed(const std::string& label) {
    bool last = false;
    {
        std::lock_guard lock(mutex);
        windows.erase(label);
        std::erase_if(page_listeners, [&](const auto& entry) { return entry.second.window_label == label; });
        last = windows.empty();
    }
    if (last) {
        raise_exit_request(std::nullopt);
    }
}

Result<> AppState::deliver(std::optional<std::string_view> only_window, std::string_view event,
                           const nlohmann::json& payload) {
    if (!backend) {
        return fail("the application has ended");
    }
    // Group the listening handlers by window and document so each page gets one script per emit.
    std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::uint64_t, std::uint64_t>>> targets;
    std::vector<EventHandler> shell_handlers;
    {
        std::lock_guard lock(mutex);
        for (const auto& [id, listener] : page_listeners) {
            if (listener.event == event && (!only_window || listener.window_label == *only_window)) {
                targets[{listener.window_label, listener.document}].emplace_back(listener.handler_id, id);
            }
        }
        if (!only_window) {
            for (const auto& [id, entry] : shell_listeners) {
                if (entry.first == event) {
                    shell_handlers.push_back(entry.second);
                }
            }
        }
    }
    for (auto& [target, handlers] : targets) {
        auto id = window_id(target.first);
        if (!id) {
            continue;
        }
        // One message per listener so each knows its own event id (needed to unlisten). The
        // script may run after the window has moved on to another page: it is tied to the
        // document that listened.
        std::string calls;
        for (const auto& [handler, event_id] : handlers) {
            nlohmann::json message = {{"event", event}, {"id", event_id}, {"payload", payload}};
            calls += "b.dispatch([" + std::to_string(handler) + "]," + script_json(message) + ");";
        }
        std::string script = page_script(target.second, calls);
        auto window = *id;
        auto self = shared_from_this();
        auto send = [self, window, script = std::move(script)] {
            (void)self->backend->evaluate_script(window, script);
        };
        if (backend->is_main_thread()) {
            send();
        } else {
            backend->post(std::move(send));
        }
    }
    if (!shell_handlers.empty()) {
        auto run = [handlers = std::move(shell_handlers), payload] {
            for (const auto& handler : handlers) {
                handler(payload);
            }
        };
        if (backend->is_main_thread()) {
            run();
        } else {
            backend->post(std::move(run));
        }
    }
    return {};
}

} // namespace detail

// ---------------------------------------------------------------------------------------------
// Window

Window::Window(std::shared_ptr<detail::AppState> state, std::string label)
    : m_state(std::move(state)), m_label(std::move(label)) {}

namespace {

// Requests whose result nobody needs are posted when made off the main thread.
Result<> window_request(const std::shared_ptr<detail::AppState>& state, const std::string& label,
                        Result<> (Backend::*op)(WindowId)) {
    if (!state->backend) {
        return fail("the application has ended");
    }
    auto id = state->window_id(label);
    if (!id) {
        return fail("window not found: " + label);
    }
    if (state->backend->is_main_thread()) {
        return (state->backend.get()->*op)(*id);
    }
    state->backend->post([state, id = *id, op] { (void)(state->backend.get()->*op)(id); });
    return {};
}

template <class T>
Result<T> window_query(const std::shared_ptr<detail::AppState>& state, const std::string& label,
                       Result<T> (Backend::*op)(WindowId)) {
    return state->on_main<T>([state, label, op]() -> Result<T> {
        auto id = state->window_id(label);
        if (!id) {
            return fail("window not found: " + label);
        }
        return (state->backend.get()->*op)(*id);
    });
}

} // namespace

Result<> Window::show() const { return window_request(m_state, m_label, &Backend::show); }
Result<> Window::hide() const { return window_request(m_state, m_label, &Backend::hide); }
Result<> Window::set_focus() const { return window_request(m_state, m_label, &Backend::set_focus); }
Result<> Window::unminimize() const { return window_request(m_state, m_label, &Backend::unminimize); }
Result<> Window::close() const { return window_request(m_state, m_label, &Backend::close); }
Result<> Window::open_devtools() const { return window_request(m_state, m_label, &Backend::open_devtools); }
Result<WindowGeometry> Window::geometry() const {
    return window_query(m_state, m_label, &Backend::geometry);
}

Result<WindowDetails> Window::details() const {
    return window_query(m_state, m_label, &Backend::window_details);
}

Result<> Window::set_geometry(WindowGeometryChange change) const {
    auto state = m_state;
    return state->on_main<void>([state, label = m_label, change = std::move(change)]() -> Result<> {
        auto id = state->window_id(label);
        if (!id) {
            return fail("window not found: " + label);
        }
        return state->backend->set_geometry(*id, change);
    });
}
Result<bool> Window::is_visible() const { return window_query(m_state, m_label, &Backend::is_visible); }
Result<bool> Window::is_focused() const { return window_query(m_state, m_label, &Backend::is_focused); }
Result<std::string> Window::title() const { return window_query(m_state, m_label, &Backend::title); }
Result<Size> Window::inner_size() const { return window_query(m_state, m_label, &Backend::inner_size); }

Result<std::string> Window::evaluate(const std::string& script) const {
    if (m_state->backend->is_main_thread()) {
        return fail("evaluate waits for the page and cannot run on the main thread");
    }
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    auto state = m_state;
    state->backend->post([state, label = m_label, script, promise] {
        auto id = state->window_id(label);
        if (!id) {
            promise->set_value(fail("window not found: " + label));
            return;
        }
        state->backend->evaluate_script_for_result(
            *id, script, [promise](Result<std::string> value) { promise->set_value(std::move(value)); });
    });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        return fail("the page did not answer in time");
    }
    try {
        return future.get();
    } catch (const std::future_error&) {
        return fail("the main loop has ended");
    }
}

Result<> Window::call_page_callback(std::uint64_t callback_id, const nlohmann::json& message,
                                    std::string_view document) const {
    const std::string script = detail::page_script(
        document, "b.dispatch([" + std::to_string(callback_id) + "]," + detail::script_json(message) + ");");
    auto state = m_state;
    return state->on_main<void>([state, label = m_label, script]() -> Result<> {
        auto id = state->window_id(label);
        if (!id) {
            return fail("window not found: " + label);
        }
        return state->backend->evaluate_script(*id, script);
    });
}

Result<> Window::emit(std::string_view event, const nlohmann::json& payload) const {
    return m_state->deliver(std::string_view(m_label), event, payload);
}

// ---------------------------------------------------------------------------------------------
// Invocation

Invocation::Invocation(std::string command, InvokeBody body, Caller caller, std::vector<std::uint64_t> scope_ids,
                       Reply reply)
    : m_command(std::move(command)), m_body(std::move(body)), m_caller(std::move(caller)),
      m_scope_ids(std::move(scope_ids)), m_reply(std::make_shared<Reply>(std::move(reply))) {}

std::string_view Invocation::command_name() const {
    std::string_view command = m_command;
    if (command.starts_with("plugin:")) {
        if (auto bar = command.find('|'); bar != std::string_view::npos) {
            return command.substr(bar + 1);
        }
    }
    return command;
}

const nlohmann::json& Invocation::args() const {
    static const nlohmann::json empty = nlohmann::json::object();
    if (const auto* json = std::get_if<nlohmann::json>(&m_body)) {
        return *json;
    }
    return empty;
}

void Invocation::resolve(InvokeResponse value) {
    if (auto reply = std::exchange(*m_reply, nullptr)) {
        reply(true, std::move(value));
    }
}

void Invocation::reject(nlohmann::json value) {
    if (auto reply = std::exchange(*m_reply, nullptr)) {
        reply(false, std::move(value));
    }
}

std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
           std::string(reason);
}

// ---------------------------------------------------------------------------------------------
// Plugin defaults

Result<> Plugin::setup(AppHandle /*app*/) { return {}; }
void Plugin::invoke(AppHandle /*app*/, Invocation call) {
    call.reject(nlohmann::json("unknown command " + call.command()));
}
void Plugin::on_run_event(AppHandle /*app*/, RunEvent& /*event*/) {}
void Plugin::on_window_created(AppHandle /*app*/, const Window& /*window*/) {}
void Plugin::on_window_closing(AppHandle /*app*/, const Window& /*window*/) {}
void Plugin::on_page_gone(AppHandle /*app*/, const std::string& /*window_label*/) {}
void Plugin::on_window_moved_or_resized(AppHandle /*app*/, const Window& /*window*/) {}
void Plugin::on_link_leaving_app(AppHandle /*app*/, const Window& /*window*/, const std::string& /*url*/) {}

// ---------------------------------------------------------------------------------------------
// AppHandle

AppHandle::AppHandle(std::shared_ptr<detail::AppState> state) : m_state(std::move(state)) {}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
    if (!m_state->window_id(label)) {
        return std::nullopt;
    }
    return Window(m_state, std::string(label));
}

std::vector<Window> AppHandle::windows() const {
    std::vector<Window> list;
    std::lock_guard lock(m_state->mutex);
    for (const auto& [label, id] : m_state->windows) {
        list.emplace_back(m_state, label);
    }
    return list;
}

Result<Window> AppHandle::create_window(WindowConfig config) const {
    auto state = m_state;
    return state->on_main<Window>([state, config = std::move(config)]() -> Result<Window> {
        if (state->window_id(config.label)) {
            return fail("a window with label `" + config.label + "` already exists");
        }
        if (config.label.empty() || !std::ranges::all_of(config.label, [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
            })) {
            return fail("Window label must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
        }
        CreateWindow request{.config = config, .url = {}, .icon = state->context.default_window_icon, .parent = {}};
        if (config.parent) {
            request.parent = state->window_id(*config.parent);
            if (!request.parent) {
                return fail("parent window not found: " + *config.parent);
            }
        }
        // An address with a scheme is taken as it is; anything else is a page of our own front end.
        const std::string& url = config.url;
        const auto colon = url.find(':');
        const bool has_scheme =
            colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0])) &&
            std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
            });
        request.url = has_scheme ? url : AppHandle(state).app_url(url);
        const std::string label = config.label;
        WindowEvents events;
        std::weak_ptr<detail::AppState> weak = state;
        events.close_requested = [weak, label]() {
            // Plugins (window state) see the window before it is gone.
            if (auto s = weak.lock()) {
                RunEvent event = CloseRequested(label);
                s->dispatch_run_event(event);
                if (std::get<CloseRequested>(event).prevented()) {
                    return false;
                }
                Window window(s, label);
                for (auto& plugin : s->plugins) {
                    plugin->on_window_closing(s->handle(), window);
                }
            }
            return true;
        };
        events.navigated = [weak, label]() {
            if (auto s = weak.lock()) {
                {
                    std::lock_guard lock(s->mutex);
                    std::erase_if(s->page_listeners,
                                  [&](const auto& entry) { return entry.second.window_label == label; });
                }
                s->on_page_gone(label);
            }
        };
        events.navigation_requested = [weak, label](const std::string& uri, bool new_window, bool user) {
            auto s = weak.lock();
            if (!s) {
                return false;
            }
            // Other windows show what they were opened on; the app's own keep to its pages.
            if (!new_window && (!navigation::keeps_own_pages(label) || navigation::is_own_page(uri, s->own_origins()))) {
                return true;
            }
            if (user && navigation::opens_outside(uri) && !navigation::is_own_page(uri, s->own_origins())) {
                Window window(s, label);
                for (auto& plugin : s->plugins) {
                    plugin->on_link_leaving_app(s->handle(), window, uri);
                }
            }
            return false;
        };
        events.download_requested = [weak](const std::string& page_uri,
                                           const std::string& suggested) -> std::optional<std::string> {
            auto s = weak.lock();
            if (!s || !navigation::is_own_page(page_uri, s->own_origins())) {
                return std::nullopt;
            }
            const auto& identifier = s->context.config.identifier;
            auto folder = paths::resolve_directory(paths::BaseDirectory::download, identifier);
            if (!folder) {
                // The usual place when the user's folders were never set up.
                folder = paths::resolve_directory(paths::BaseDirectory::home, identifier);
                if (folder) {
                    *folder += "/Downloads";
                }
            }
            if (!folder) {
                return std::nullopt;
            }
            std::error_code error;
            std::filesystem::create_directories(*folder, error);
            auto path = navigation::unused_path(*folder, navigation::safe_file_name(suggested));
            if (!path) {
                return std::nullopt;
            }
            return path->string();
        };
        events.destroyed = [weak, label]() {
            if (auto s = weak.lock()) {
                s->on_page_gone(label);
                s->on_window_destroyed(label);
            }
        };
        events.moved_or_resized = [weak, label]() {
            if (auto s = weak.lock(); s && s->window_id(label)) {
                Window window(s, label);
                for (auto& plugin : s->plugins) {
                    plugin->on_window_moved_or_resized(s->handle(), window);
                }
            }
        };
        auto id = state->backend->create_window(request, std::move(events));
        if (!id) {
            return std::unexpected(id.error());
        }
        {
            std::lock_guard lock(state->mutex);
            state->windows.emplace(label, *id);
        }
        Window window(state, label);
        for (auto& plugin : state->plugins) {
            plugin->on_window_created(state->handle(), window);
        }
        return window;
    });
}

Result<std::vector<Monitor>> AppHandle::monitors() const {
    auto state = m_state;
    return state->on_main<std::vector<Monitor>>([state] { return state->backend->monitors(); });
}

Result<Position> AppHandle::cursor_position() const {
    auto state = m_state;
    return state->on_main<Position>([state] { return state->backend->cursor_position(); });
}

Result<> AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
    return m_state->deliver(std::nullopt, event, payload);
}

Result<> AppHandle::emit_to(std::string_view window_label, std::string_view event,
                            const nlohmann::json& payload) const {
    return m_state->deliver(window_label, event, payload);
}

bool AppHandle::page_listens(std::string_view window_label, std::string_view event) const {
    std::lock_guard lock(m_state->mutex);
    return std::ranges::any_of(m_state->page_listeners, [&](const auto& entry) {
        return entry.second.window_label == window_label && entry.second.event == event;
    });
}

std::uint64_t AppHandle::listen(std::string event, EventHandler handler) const {
    std::lock_guard lock(m_state->mutex);
    auto id = m_state->next_listener_id++;
    m_state->shell_listeners.emplace(id, std::make_pair(std::move(event), std::move(handler)));
    return id;
}

void AppHandle::unlisten(std::uint64_t id) const {
    std::lock_guard lock(m_state->mutex);
    m_state->shell_listeners.erase(id);
}

void AppHandle::exit(int code) const {
    auto state = m_state;
    if (!state->backend) {
        return;
    }
    if (state->backend->is_main_thread()) {
        state->raise_exit_request(code);
    } else {
        state->backend->post([state, code] { state->raise_exit_request(code); });
    }
}

void AppHandle::restart() const { exit(restart_exit_code); }

Result<> AppHandle::add_tray(TrayOptions options, TrayEvents events) const {
    auto state = m_state;
    return state->on_main<void>([state, options = std::move(options), events = std::move(events)]() mutable {
        return state->backend->create_tray(options, std::move(events));
    });
}

Result<> AppHandle::register_hotkey(const HotKey& key, std::function<void(HotKeyState)> handler) const {
    auto state = m_state;
    return state->on_main<void>([state, key, handler = std::move(handler)]() mutable {
        return state->backend->register_hotkey(key, std::move(handler));
    });
}

Result<> AppHandle::unregister_hotkey(const HotKey& key) const {
    auto state = m_state;
    return state->on_main<void>([state, key] { return state->backend->unregister_hotkey(key); });
}

Plugin* AppHandle::plugin(std::string_view name) const {
    for (auto& plugin : m_state->plugins) {
        if (plugin->name() == name) {
            return plugin.get();
        }
    }
    return nullptr;
}

void AppHandle::spawn(std::function<void()> task) const { m_state->runtime->spawn(std::move(task)); }
void AppHandle::post(std::function<void()> task) const {
    if (m_state->backend) {
        m_state->backend->post(std::move(task));
    }
}
bool AppHandle::is_main_thread() const { return m_state->backend && m_state->backend->is_main_thread(); }
const AppContext& AppHandle::context() const { return m_state->context; }

std::string AppHandle::app_url(std::string_view path) const {
    std::string base = m_state->dev_origin.empty() ? std::string(asset_origin) : m_state->dev_origin;
    if (!path.starts_with('/')) {
        base += '/';
    }
    return base + std::string(path);
}

// ---------------------------------------------------------------------------------------------
// App and Builder

App::App(std::shared_ptr<detail::AppState> state) : m_state(std::move(state)) {}
AppHandle App::handle() const { return AppHandle(m_state); }

App::~App() {
    if (m_state) {
        m_state->teardown();
    }
}

int App::run(RunEventHandler handler) {
    m_state->run_handler = std::move(handler);
    {
        RunEvent ready = Ready{};
        m_state->dispatch_run_event(ready);
    }
    const int code = m_state->backend->run();
    RunEvent exit_event = Exit{code};
    m_state->dispatch_run_event(exit_event);
    m_state->runtime->shutdown();
    return code;
}

Builder::Builder() = default;
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Result<> Builder::add_plugin(std::unique_ptr<Plugin> plugin) {
    const std::string name(plugin->name());
    if (std::ranges::find(reserved_plugin_names, std::string_view(name)) != std::end(reserved_plugin_names)) {
        return fail("plugin name `" + name + "` is reserved by the shell");
    }
    auto existing = std::ranges::find_if(m_plugins, [&](const auto& p) { return p->name() == name; });
    if (existing != m_plugins.end()) {
        *existing = std::move(plugin);
    } else {
        m_plugins.push_back(std::move(plugin));
    }
    return {};
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    m_invoke_handler = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    m_setup = std::move(hook);
    return *this;
}

std::vector<std::string> Builder::plugin_names() const {
    std::vector<std::string> names;
    for (const auto& plugin : m_plugins) {
        names.emplace_back(plugin->name());
    }
    return names;
}

namespace {

std::string random_key() {
    std::array<unsigned char, 16> bytes{};
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    if (!urandom.read(reinterpret_cast<char*>(bytes.data()), bytes.size())) {
        std::random_device device;
        for (auto& byte : bytes) {
            byte = static_cast<unsigned char>(device());
        }
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string key;
    for (auto byte : bytes) {
        key += hex[byte >> 4];
        key += hex[byte & 0xf];
    }
    return key;
}

// "http://host:port" of a serialised URL such as "http://host:port/path".
std::string origin_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::string(url);
    }
    const auto path = url.find_first_of("/?#", scheme_end + 3);
    return std::string(url.substr(0, path));
}

std::string data_directory(const AppConfig& config) {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    std::string base;
    if (xdg != nullptr && *xdg == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr) {
        base = std::string(home) + "/.local/share";
    } else {
        base = "/tmp";
    }
    return base + "/" + config.identifier;
}

} // namespace

Result<App> Builder::build(AppContext context, std::unique_ptr<Backend> backend) {
    auto state = std::make_shared<detail::AppState>();
    state->backend = std::move(backend);
    state->context = std::move(context);
    state->plugins = std::move(m_plugins);
    state->invoke_handler = std::move(m_invoke_handler);
    state->invoke_key = random_key();
    state->runtime = std::make_unique<AsyncRuntime>(4);
    state->resources = std::make_shared<ResourceTable>();
    state->core_plugins = make_core_plugins(state->resources);
    if (state->context.config.frontend.use_dev_server) {
        state->dev_origin = origin_of(state->context.config.frontend.dev_url);
    }

    std::weak_ptr<detail::AppState> weak = state;
    BackendOptions options{
        .asset_scheme = std::string(asset_scheme),
        .ipc_scheme = std::string(ipc_scheme),
        .bridge_script = detail::bridge_script(state->invoke_key),
        .dev_origin = state->dev_origin,
        .data_directory = data_directory(state->context.config),
        .schemes =
            {
                .asset = [weak](const SchemeRequest& request) -> SchemeResponse {
                    if (auto s = weak.lock()) {
                        return s->handle_asset(request);
                    }
                    return SchemeResponse{.status = 503, .content_type = "text/plain", .headers = {}, .body = {}};
                },
                .ipc =
                    [weak](SchemeRequest request, SchemeResponder respond) {
                        if (auto s = weak.lock()) {
                            s->handle_ipc(std::move(request), std::move(respond));
                        }
                    },
            },
    };
    if (auto ready = state->backend->init(options); !ready) {
        return std::unexpected(ready.error());
    }

    AppHandle app(state);
    for (auto& plugin : state->plugins) {
        if (auto result = plugin->setup(app); !result) {
            return fail("failed to set up plugin `" + std::string(plugin->name()) + "`: " + result.error().message);
        }
    }
    for (const auto& window : state->context.config.windows) {
        if (!window.create) {
            continue;
        }
        if (auto created = app.create_window(window); !created) {
            return fail("failed to create window `" + window.label + "`: " + created.error().message);
        }
    }
    if (m_setup) {
        if (auto result = m_setup(app); !result) {
            return fail("setup hook failed: " + result.error().message);
        }
    }
    return App(state);
}

} // namespace vonu::shell

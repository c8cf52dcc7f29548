// Internal state behind AppHandle; not part of the public headers.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vonu/shell/app.hpp"
#include "vonu/shell/resources.hpp"
#include "vonu/shell/runtime.hpp"

namespace vonu::shell::detail {

// A value as JSON text for a script run in a page; ill-formed UTF-8 is written as U+FFFD.
std::string script_json(const nlohmann::json& value);

// The start of a script that runs `body` with the page's bridge as `b`, only in the document
// named (any document when empty), and nothing when the page has no bridge.
std::string page_script(std::string_view document, std::string_view body);

struct PageListener {
    std::string window_label;
    std::string event;
    std::uint64_t handler_id = 0;
    // The document that listens (see Caller::document).
    std::string document;
};

struct AppState : std::enable_shared_from_this<AppState> {
    std::unique_ptr<Backend> backend;
    AppContext context;
    std::vector<std::unique_ptr<Plugin>> plugins;
    // The shell's own command groups, answered under their bare names ("window", "event", ...).
    std::vector<std::unique_ptr<Plugin>> core_plugins;
    CommandHandler invoke_handler;
    RunEventHandler run_handler;
    std::unique_ptr<AsyncRuntime> runtime;
    std::shared_ptr<ResourceTable> resources;
    std::string invoke_key;
    std::string dev_origin;
    // The origins of the app's own pages: its scheme's, and the development server's in builds
    // that load the page from it.
    std::vector<std::string> own_origins() const {
        std::vector<std::string> origins{std::string(asset_origin)};
        if (!dev_origin.empty()) {
            origins.push_back(dev_origin);
        }
        return origins;
    }

    // Guards the window registry and both listener tables; held only for map access, never
    // across a backend call or a callback.
    mutable std::mutex mutex;
    std::map<std::string, WindowId, std::less<>> windows;
    std::map<std::uint64_t, PageListener> page_listeners;
    std::map<std::uint64_t, std::pair<std::string, EventHandler>> shell_listeners;
    std::uint64_t next_listener_id = 1;
    std::atomic<bool> exiting{false};

    AppHandle handle() { return AppHandle(shared_from_this()); }
    // Ends the runtime's tasks and drops everything that may hold a handle back to this state
    // (tray and listener closures, plugins), so the state does not keep itself alive.
    void teardown();
    std::optional<WindowId> window_id(std::string_view label) const;
    std::optional<std::string> label_of(WindowId id) const;

    void raise_exit_request(std::optional<int> code);
    void dispatch_run_event(RunEvent& event);
    void on_window_destroyed(const std::string& label);
    // Tells the plugins that the page of a window is gone (navigation or destruction).
    void on_page_gone(const std::string& label);
    void handle_ipc(SchemeRequest request, SchemeResponder respond);
    SchemeResponse handle_asset(const SchemeRequest& request) const;
    Result<> deliver(std::optional<std::string_view> only_window, std::string_view event,
                     const nlohmann::json& payload);

    // Runs fn on the main thread and returns its result; off the main thread the call is
    // posted and awaited with a deadline, after which it fails rather than hang.
    template <class T>
    Result<T> on_main(std::function<Result<T>()> fn) {
        if (!backend) {
            return fail("the application has ended");
        }
        if (backend->is_main_thread()) {
            return fn();
        }
        auto promise = std::make_shared<std::promise<Result<T>>>();
        auto future = promise->get_future();
        backend->post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
        if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            return fail("the main loop did not answer in time");
        }
        try {
            return future.get();
        } catch (const std::future_error&) {
            return fail("the main loop has ended");
        }
    }
};

} // namespace vonu::shell::detail

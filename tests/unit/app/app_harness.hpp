// The product's shell code on the in-memory backend: the real builder, plugins and hooks, with
// windows as records.
#pragma once

#include <optional>

#include "exit_handling.hpp"
#include "startup.hpp"
#include "vonu/config/app_config.hpp"
#include "vonu/config/context.hpp"
#include "vonu/shell/access/built_in.hpp"
#include "vonu/shell/headless/backend.hpp"

namespace vonu::test {

struct AppHarness {
    shell::headless::HeadlessBackend* backend = nullptr;
    std::optional<shell::App> app;
    std::vector<std::string> events; // "event payload" as the pages would receive them

    explicit AppHarness(std::function<void(shell::headless::HeadlessBackend&)> prepare = {}) {
        auto owned = std::make_unique<shell::headless::HeadlessBackend>();
        backend = owned.get();
        if (prepare) {
            prepare(*backend);
        }
        shell::AppContext context;
        context.config = *config::make_app_config();
        // No update check leaves this process: with no endpoint the updater is never built.
        context.config.plugins["updater"] = {{"endpoints", nlohmann::json::array()}, {"pubkey", ""}};
        context.tray_image = config::tray_image();
        context.access = shell::access::make_access_authority();
        context.default_window_icon = config::default_window_icon();
        auto built = app::make_builder().build(std::move(context), std::move(owned));
        if (!built) {
            throw std::runtime_error(built.error().message);
        }
        app.emplace(std::move(*built));
        for (const char* event : {"tray-click", "hotkey-toggle-chat", "deep-link"}) {
            handle().listen(event, [this, event](const nlohmann::json& payload) {
                events.push_back(std::string(event) + " " + payload.dump());
            });
        }
        backend->clear_log();
    }
    shell::AppHandle handle() const { return app->handle(); }
    // A page call as the web engine would hand it over: from `window`, with this Origin header.
    std::pair<int, std::string> page_call(const std::string& window, const std::string& command,
                                          const std::string& body, const std::string& origin) {
        shell::SchemeRequest request;
        request.window = backend->window(window)->id;
        request.uri = "ipc://localhost/" + command;
        request.method = "POST";
        request.headers["origin"] = origin;
        request.headers["content-type"] = "application/json";
        const auto& script = backend->options().bridge_script;
        const auto start = script.find("var key = \"") + 11;
        request.headers["vonu-invoke-key"] = script.substr(start, script.find('"', start) - start);
        request.body.assign(body.begin(), body.end());
        std::pair<int, std::string> reply;
        backend->options().schemes.ipc(std::move(request), [&](shell::SchemeResponse response) {
            reply = {response.status, std::string(response.body.begin(), response.body.end())};
        });
        return reply;
    }
    // What the product asked of the platform, without the window-state plugin's geometry.
    std::vector<std::string> requests() const {
        std::vector<std::string> list;
        for (const auto& entry : backend->log()) {
            if (!entry.starts_with("geometry ")) {
                list.push_back(entry);
            }
        }
        return list;
    }
    // Runs `action` inside the loop with the product's run-event handler; the loop ends when the
    // action asks to exit, else right after it. Returns the exit code (-1: nobody asked).
    int run_loop(std::function<void()> action) {
        handle().post(std::move(action));
        handle().post([this] { backend->quit(-1); });
        const int code = app->run(app::handle_run_event);
        auto& log = const_cast<std::vector<std::string>&>(backend->log());
        std::erase(log, "quit -1");
        return code;
    }
    shell::headless::HeadlessWindow* window(const std::string& label) { return backend->window(label); }
};

} // namespace vonu::test

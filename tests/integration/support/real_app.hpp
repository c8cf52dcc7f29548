// Helpers of the real-window tests: the real app on GTK/WebKitGTK in this process, waiting with a
// deadline, and scripts and bridge calls in its pages.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "exit_handling.hpp"
#include "startup.hpp"
#include "vonu/config/context.hpp"
#include "vonu/shell/assets/embedded.hpp"
#include "vonu/shell/gtk/backend.hpp"

namespace vonu::test {

using namespace std::chrono_literals;

// What a command prints on its standard output (empty when it cannot start).
inline std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            out += buffer;
        }
        ::pclose(pipe);
    }
    return out;
}

// Waits until `probe` holds, polling; false when the limit passes first. The default limit is far
// beyond what a loaded two-core machine needs: only a real fault reaches it.
inline bool eventually(const std::function<bool()>& probe, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (probe()) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Runs `fn` on the main loop, where every GTK call and the
// app's own state belong, and waits for its value; a main loop
// that does not answer within the limit fails the test and gives `fallback`.
template <class T>
T on_main(::vonu::shell::AppHandle app, std::function<T()> fn, T fallback = T{}) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    app.post([promise, fn] { promise->set_value(fn()); });
    if (future.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the main loop did not run a posted call within 60 s";
        return fallback;
    }
    return future.get();
}

// The value of a script in a window's page as JSON text.
inline std::string eval(::vonu::shell::AppHandle app, const std::string& label, const std::string& script) {
    auto window = app.get_window(label);
    if (!window) {
        return "<no window>";
    }
    return window->evaluate(script).value_or("<failed>");
}

inline std::string eval(::vonu::shell::AppHandle app, const std::string& script) {
    return eval(app, "main", script);
}

// The page has loaded and has the bridge.
inline bool page_ready(::vonu::shell::AppHandle app, const std::string& label = "main") {
    return eval(app, label, "document.readyState === 'complete' && !!window.__VONU_IPC__") == "true";
}

// Calls a command through the bridge of a page; {"ok": value}, {"err": value} or
// {"timeout": true}.
inline nlohmann::json page_call(::vonu::shell::AppHandle app, const std::string& label,
                                const std::string& command, const std::string& args_js,
                                std::chrono::seconds limit = 60s) {
    static std::atomic<int> counter{0};
    // A name of its own, apart from the names of a test's own helpers.
    const std::string name = "support-call-" + std::to_string(++counter);
    eval(app, label,
         "(window.__result = window.__result || {}, window.__VONU_IPC__.invoke('" + command + "', " +
             args_js + ").then(v => window.__result['" + name +
             "'] = {ok: v === undefined ? null : v}, e => window.__result['" + name + "'] = {err: e}), 0)");
    std::string value;
    const bool answered = eventually(
        [&] {
            value = eval(app, label, "JSON.stringify((window.__result || {})['" + name + "'] || null)");
            return value != "\"null\"" && value != "<failed>" && value != "<no window>";
        },
        limit);
    if (!answered) {
        return nlohmann::json{{"timeout", true}};
    }
    auto outer = nlohmann::json::parse(value, nullptr, false);
    return outer.is_string() ? nlohmann::json::parse(outer.get<std::string>(), nullptr, false) : outer;
}

// The page of a window records the payloads of an event in window[`list`]; returns once the shell
// has registered the listener, so that nothing emitted afterwards is missed.
inline ::testing::AssertionResult record_in_page(::vonu::shell::AppHandle app, const std::string& label,
                                                 const std::string& event, const std::string& list) {
    eval(app, label, "(window['" + list + "'] = [], 0)");
    const auto answer = page_call(app, label, "plugin:event|listen",
                                  "{event: '" + event + "', handler: window.__VONU_IPC__.registerCallback(m => window['" +
                                      list + "'].push(m.payload))}");
    if (answer.is_object() && answer.contains("ok")) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "listening to " << event << " in " << label << ": " << answer.dump();
}

struct RealAppOptions {
    // Changes the product's builder before the build (a test's own plugin options).
    std::function<void(::vonu::shell::Builder&)> adjust;
    // Makes the context; the product's own by default.
    std::function<::vonu::shell::AppContext()> context;
    // When the checks may start; the main page ready by default.
    std::function<bool(::vonu::shell::AppHandle)> ready;
};

// Builds and runs the product's app in this process; `checks` runs on a thread of its own once
// the app is ready, then the app is asked to exit with 0.
inline void run_real_app(const std::function<void(::vonu::shell::AppHandle)>& checks,
                         RealAppOptions options = {}) {
    auto builder = ::vonu::app::make_builder();
    if (options.adjust) {
        options.adjust(builder);
    }
    auto make_context = options.context ? options.context : [] {
        return ::vonu::config::build_app_context(::vonu::shell::assets::embedded_asset_table());
    };
    auto context = ::vonu::app::create_context_on_thread(make_context);
    auto built = builder.build(std::move(context), ::vonu::shell::gtk::make_backend());
    ASSERT_TRUE(built) << built.error().message;
    auto handle = built->handle();
    auto ready = options.ready ? options.ready : [](::vonu::shell::AppHandle app) { return page_ready(app); };
    std::thread checker([&] {
        if (eventually([&] { return ready(handle); })) {
            checks(handle);
        } else {
            ADD_FAILURE() << "the app never became ready";
        }
        handle.exit(0);
    });
    EXPECT_EQ(built->run(::vonu::app::handle_run_event), 0);
    checker.join();
}

} // namespace vonu::test

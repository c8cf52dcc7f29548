// The pop-out window, the page bridge, events and the hot key on real GTK/WebKitGTK windows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "exit_handling.hpp"
#include "startup.hpp"
#include "vonu/config/context.hpp"
#include "vonu/shell/assets/embedded.hpp"
#include "vonu/shell/gtk/backend.hpp"

namespace {

using namespace std::chrono_literals;
using vonu::shell::AppHandle;

// Waits (with a deadline) until `probe` holds.
bool eventually(const std::function<bool()>& probe, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (probe()) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::string eval(AppHandle app, const std::string& label, const std::string& script) {
    auto window = app.get_window(label);
    if (!window) {
        return "<no window>";
    }
    return window->evaluate(script).value_or("<failed>");
}

bool page_ready(AppHandle app, const std::string& label) {
    return eval(app, label, "document.readyState === 'complete' && !!window.__VONU_IPC__") == "true";
}

// Starts a call from the page and keeps its outcome in window.__result[name].
void page_call(AppHandle app, const std::string& label, const std::string& name, const std::string& command,
               const std::string& args) {
    eval(app, label,
         "(window.__result = window.__result || {}, window.__VONU_IPC__.invoke(" + command + ", " + args +
             ").then(v => window.__result['" + name + "'] = {ok: v}, e => window.__result['" + name +
             "'] = {err: e}), 0)");
}

// The outcome as JSON text ({"ok": value} or {"err": value}).
std::string page_result(AppHandle app, const std::string& label, const std::string& name) {
    std::string value;
    eventually([&] {
        value = eval(app, label, "JSON.stringify((window.__result || {})['" + name + "'] || null)");
        return value != "\"null\"" && value != "<failed>";
    });
    auto decoded = nlohmann::json::parse(value, nullptr, false);
    return decoded.is_string() ? decoded.get<std::string>() : value;
}

class WindowsIntegration : public ::testing::Test {
protected:
    void run_app(const std::function<void(AppHandle)>& checks) {
        auto builder = vonu::app::make_builder();
        auto context = vonu::app::create_context_on_thread(
            [] { return vonu::config::build_app_context(vonu::shell::assets::embedded_asset_table()); });
        auto app = builder.build(std::move(context), vonu::shell::gtk::make_backend());
        ASSERT_TRUE(app) << app.error().message;
        auto handle = app->handle();
        std::thread checker([&] {
            if (eventually([&] { return page_ready(handle, "main"); })) {
                checks(handle);
            } else {
                ADD_FAILURE() << "the main page never became ready";
            }
            handle.exit(0);
        });
        EXPECT_EQ(app->run(vonu::app::handle_run_event), 0);
        checker.join();
    }
};

TEST_F(WindowsIntegration, PageCallTogglesThePopoutAndRefusedCallsGetTheirText) {
    run_app([](AppHandle app) {
        page_call(app, "main", "open", "'toggle_popout_chat'", "{agentId: 'agent_42'}");
        EXPECT_EQ(page_result(app, "main", "open"), R"({"ok":null})");
        ASSERT_TRUE(eventually([&] { return app.get_window("popout-chat").has_value(); }));
        auto popout = *app.get_window("popout-chat");
        EXPECT_EQ(popout.title().value_or(""), "Vonu Chat");
        auto size = popout.inner_size();
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, 460);
        EXPECT_EQ(size->height, 620);
        EXPECT_TRUE(eventually([&] { return page_ready(app, "popout-chat"); }));
        EXPECT_EQ(eval(app, "popout-chat", "location.pathname"), "\"/chat/agent_42\"");

        // Visible and focused: the next call hides it.
        ASSERT_TRUE(eventually([&] { return popout.is_focused().value_or(false); }));
        page_call(app, "main", "hide", "'toggle_popout_chat'", "{agentId: null}");
        EXPECT_EQ(page_result(app, "main", "hide"), R"({"ok":null})");
        EXPECT_TRUE(eventually([&] { return !popout.is_visible().value_or(true); }));

        page_call(app, "main", "bad", "'toggle_popout_chat'", "{agentId: 42}");
        EXPECT_EQ(page_result(app, "main", "bad"),
                  R"({"err":"invalid args `agentId` for command `toggle_popout_chat`: invalid type: integer `42`, expected a string"})");

        page_call(app, "main", "refused", "'plugin:window|start_dragging'", "{}");
        EXPECT_EQ(page_result(app, "main", "refused"),
                  R"({"err":"Command plugin:window|start_dragging not allowed by ACL"})");
    });
}

TEST_F(WindowsIntegration, HotKeyTellsEveryPageAndTogglesThePopout) {
    run_app([](AppHandle app) {
        // A listener in the main page, through the bridge like the page's own code.
        eval(app, "main",
             "(window.__events = [], window.__VONU_IPC__.invoke('plugin:event|listen', {event: 'hotkey-toggle-chat', "
             "handler: window.__VONU_IPC__.registerCallback(m => window.__events.push(m.payload))}), 0)");
        ASSERT_EQ(std::system("xdotool key super+shift+a"), 0);
        ASSERT_TRUE(eventually([&] { return app.get_window("popout-chat").has_value(); }));
        EXPECT_TRUE(eventually([&] { return eval(app, "main", "JSON.stringify(window.__events)") == R"("[null]")"; }));
        auto popout = *app.get_window("popout-chat");
        ASSERT_TRUE(eventually([&] { return popout.is_focused().value_or(false); }));
        ASSERT_EQ(std::system("xdotool key super+shift+a"), 0);
        EXPECT_TRUE(eventually([&] { return !popout.is_visible().value_or(true); }));
    });
}

TEST_F(WindowsIntegration, ClosingMainHidesItAndTheProcessLivesOn) {
    run_app([](AppHandle app) {
        auto main = *app.get_window("main");
        ASSERT_TRUE(main.close());
        EXPECT_TRUE(eventually([&] { return !main.is_visible().value_or(true); }));
        EXPECT_TRUE(app.get_window("main").has_value());
    });
}

} // namespace

// The shell's own command groups called from the page in "main" through the real bridge, on real
// GTK/WebKitGTK windows: values of the right shape, and the shell's text for bad arguments.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core_command_cases.hpp"
#include "exit_handling.hpp"
#include "startup.hpp"
#include "vonu/config/context.hpp"
#include "vonu/shell/assets/embedded.hpp"
#include "vonu/shell/gtk/backend.hpp"
#include "support/real_app.hpp"

namespace {

using namespace std::chrono_literals;
using vonu::test::eval;
using vonu::test::eventually;
using nlohmann::json;
using vonu::shell::AppHandle;

// Calls a command from the page in "main" and waits for its outcome: {"ok": value} or
// {"err": text}. `args` is a script expression.
json page_call(AppHandle app, const std::string& command, const std::string& args) {
    // Every call in this file goes through the page of the main window.
    return vonu::test::page_call(app, "main", command, args);
}

// When the call did not succeed, this records a failure without stopping the test and returns a
// null JSON value, so the checks that use it fail on their own.
json ok(AppHandle app, const std::string& command, const std::string& args = "{}") {
    auto outcome = page_call(app, command, args);
    EXPECT_TRUE(outcome.is_object() && outcome.contains("ok")) << command << " -> " << outcome.dump();
    return outcome.is_object() && outcome.contains("ok") ? outcome["ok"] : json();
}

// Any numeric x and y pass, negative ones included.
bool is_position(const json& value) {
    return value.is_object() && value["x"].is_number() && value["y"].is_number();
}
// Both dimensions must be numbers above zero, so a 0 x 600 size fails.
bool is_size(const json& value) {
    return value.is_object() && value["width"].is_number() && value["height"].is_number() &&
           value["width"].get<double>() > 0 && value["height"].get<double>() > 0;
}
// The shape every monitor command must return: a string name, a positive size, a position and a
// numeric scale factor.
bool is_monitor(const json& value) {
    return value.is_object() && value["name"].is_string() && is_size(value["size"]) &&
           is_position(value["position"]) && value["scaleFactor"].is_number();
}

class CoreGroupsIntegration : public ::testing::Test {
protected:
    // Each test runs its checks inside a real application started by run_real_app.
    static void run_app(const std::function<void(AppHandle)>& checks) { vonu::test::run_real_app(checks); }
};

TEST_F(CoreGroupsIntegration, EveryGrantedCommandAnswersThroughThePage) {
    run_app([](AppHandle app) {
        // The cases helper calls back through ok, so each valid call is expected to resolve.
        vonu::test::shell::CoreCommandCases cases(
            [app](const std::string& command, const json& args) { return ok(app, command, args.dump()); });
        for (const auto& [group, command] : vonu::test::shell::granted_core_commands()) {
            // Shell commands are addressed as plugin:group|command, for example
            // plugin:window|title.
            const std::string key = "plugin:" + group + "|" + command;
            SCOPED_TRACE(key);
            cases.ok(key, cases.valid_args(group, command));
            const json bad = vonu::test::shell::CoreCommandCases::bad_args(group, command);
            // A null bad-args value marks a command with no refusal case; only its valid call is
            // made.
            if (bad.is_null()) {
                continue;
            }
            // The bad arguments go in as JSON text, which is also a valid script expression.
            const auto outcome = page_call(app, key, bad.dump());
            ASSERT_TRUE(outcome.is_object() && outcome["err"].is_string()) << outcome.dump();
            // The refusal must start with invalid args and name the command key in backticks.
            EXPECT_TRUE(outcome["err"].get<std::string>().starts_with("invalid args `")) << outcome.dump();
            EXPECT_NE(outcome["err"].get<std::string>().find("for command `" + key + "`"), std::string::npos)
                << outcome.dump();
        }
    });
}

TEST_F(CoreGroupsIntegration, WindowAndWebviewCommandsAnswerWithTheirShapes) {
    run_app([](AppHandle app) {
        const auto monitors = ok(app, "plugin:window|available_monitors");
        // At least one monitor must be reported before its shape is checked.
        ASSERT_TRUE(monitors.is_array() && !monitors.empty()) << monitors.dump();
        EXPECT_TRUE(is_monitor(monitors[0])) << monitors.dump();
        // The X server of the tests has one 1280 x 1024 screen.
        EXPECT_EQ(monitors[0]["size"], (json{{"width", 1280}, {"height", 1024}}));
        EXPECT_TRUE(is_monitor(ok(app, "plugin:window|primary_monitor")));
        EXPECT_TRUE(is_monitor(ok(app, "plugin:window|current_monitor")));
        EXPECT_TRUE(is_monitor(ok(app, "plugin:window|monitor_from_point", "{x: 10, y: 10}")));
        // 99999 lies far to the right of the 1280-pixel-wide screen, so no monitor holds that
        // point and the answer is null.
        EXPECT_EQ(ok(app, "plugin:window|monitor_from_point", "{x: 99999, y: 10}"), nullptr);
        EXPECT_TRUE(is_position(ok(app, "plugin:window|cursor_position")));
        EXPECT_TRUE(is_position(ok(app, "plugin:window|inner_position")));
        EXPECT_TRUE(is_position(ok(app, "plugin:window|outer_position")));
        EXPECT_TRUE(is_size(ok(app, "plugin:window|outer_size")));
        // The main window's inner size is expected at 800 x 600, which matches the webview's size
        // and its zero position checked below.
        EXPECT_EQ(ok(app, "plugin:window|inner_size"), (json{{"width", 800}, {"height", 600}}));
        EXPECT_EQ(ok(app, "plugin:window|scale_factor"), 1);
        const auto theme = ok(app, "plugin:window|theme");
        EXPECT_TRUE(theme == "light" || theme == "dark") << theme.dump();
        for (const char* flag : {"is_always_on_top", "is_closable", "is_decorated", "is_enabled",
                                 "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                                 "is_minimized", "is_resizable", "is_visible", "is_focused"}) {
            // Every flag query must answer a boolean, whatever its value.
            EXPECT_TRUE(ok(app, std::string("plugin:window|") + flag).is_boolean()) << flag;
        }
        EXPECT_EQ(ok(app, "plugin:window|is_resizable"), true);
        EXPECT_EQ(ok(app, "plugin:window|is_minimized"), false);
        // The main window's title in this build.
        EXPECT_EQ(ok(app, "plugin:window|title"), "Vonu (dev)");
        EXPECT_EQ(ok(app, "plugin:window|internal_toggle_maximize"), nullptr);

        EXPECT_EQ(ok(app, "plugin:webview|webview_position"), (json{{"x", 0}, {"y", 0}}));
        EXPECT_EQ(ok(app, "plugin:webview|webview_size"), (json{{"width", 800}, {"height", 600}}));
        // Creating a window resolves at once with null; the window may appear later, hence the
        // wait that follows.
        EXPECT_EQ(ok(app, "plugin:webview|create_webview_window",
                     "{options: {label: 'popout-sweep', url: 'index.html', title: 'Sweep', width: 320, "
                     "height: 240}}"),
                  nullptr);
        ASSERT_TRUE(eventually([&] { return app.get_window("popout-sweep").has_value(); }));
        EXPECT_EQ(app.get_window("popout-sweep")->title().value_or(""), "Sweep");
        const auto webviews = ok(app, "plugin:webview|get_all_webviews");
        // Each webview is listed with its own label and the label of the window holding it, which
        // are the same here.
        EXPECT_NE(std::ranges::find(webviews, json{{"label", "main"}, {"windowLabel", "main"}}),
                  webviews.end())
            << webviews.dump();
        EXPECT_NE(
            std::ranges::find(webviews, json{{"label", "popout-sweep"}, {"windowLabel", "popout-sweep"}}),
            webviews.end())
            << webviews.dump();
        EXPECT_EQ(ok(app, "plugin:window|is_visible", "{label: 'popout-sweep'}"), true);
        // Closing is also asynchronous: the label is gone only after a wait.
        EXPECT_EQ(ok(app, "plugin:window|close", "{label: 'popout-sweep'}"), nullptr);
        EXPECT_TRUE(eventually([&] { return !app.get_window("popout-sweep").has_value(); }));
        EXPECT_EQ(ok(app, "plugin:webview|internal_toggle_devtools"), nullptr);
    });
}

TEST_F(CoreGroupsIntegration, MenusAndTrayIconsAreMadeFromThePage) {
    run_app([](AppHandle app) {
        // A new menu item answers with a resource id, rid, which later calls use to refer to it.
        const auto item =
            ok(app, "plugin:menu|new", "{kind: 'MenuItem', options: {id: 'hello', text: 'Hello'}}");
        ASSERT_TRUE(item["rid"].is_number()) << item.dump();
        EXPECT_EQ(item["id"], "hello");
        const auto check =
            ok(app, "plugin:menu|new", "{kind: 'Check', options: {text: 'On', checked: true}}");
        const auto menu =
            ok(app, "plugin:menu|new", "{kind: 'Menu', options: {items: [" + item["rid"].dump() + "]}}");
        // The menu starts with the plain item alone, so after the append it holds two entries,
        // with the check item second.
        EXPECT_EQ(ok(app, "plugin:menu|append",
                     "{rid: " + menu["rid"].dump() + ", items: [" + check["rid"].dump() + "]}"),
                  nullptr);
        const auto items = ok(app, "plugin:menu|items", "{rid: " + menu["rid"].dump() + "}");
        ASSERT_EQ(items.size(), 2u) << items.dump();
        EXPECT_EQ(items[1]["kind"], "Check");
        EXPECT_EQ(ok(app, "plugin:menu|is_checked", "{rid: " + check["rid"].dump() + "}"), true);
        EXPECT_EQ(ok(app, "plugin:menu|set_text", "{rid: " + item["rid"].dump() + ", text: 'Bye'}"), nullptr);
        EXPECT_EQ(ok(app, "plugin:menu|text", "{rid: " + item["rid"].dump() + "}"), "Bye");
        // The same menu can be set as the window menu and then as the help menu; both calls
        // resolve with null.
        EXPECT_EQ(ok(app, "plugin:menu|set_as_window_menu", "{rid: " + menu["rid"].dump() + "}"), nullptr);
        EXPECT_EQ(ok(app, "plugin:menu|set_as_help_menu_for_nsapp", "{rid: " + menu["rid"].dump() + "}"),
                  nullptr);
        EXPECT_EQ(ok(app, "plugin:menu|popup", "{rid: " + menu["rid"].dump() + "}"), nullptr);
        EXPECT_TRUE(ok(app, "plugin:menu|create_default")["rid"].is_number());

        const auto image =
            ok(app, "plugin:image|new", "{rgba: Array(16 * 16 * 4).fill(128), width: 16, height: 16}");
        const auto tray = ok(app, "plugin:tray|new",
                             "{options: {id: 'sweep-tray', tooltip: 'Sweep', icon: " + image.dump() +
                                 ", menu: " + menu["rid"].dump() + "}}");
        EXPECT_EQ(tray["id"], "sweep-tray");
        // get_by_id answers the tray's rid, and after remove_by_id it answers null.
        EXPECT_EQ(ok(app, "plugin:tray|get_by_id", "{id: 'sweep-tray'}"), tray["rid"]);
        EXPECT_EQ(ok(app, "plugin:tray|set_tooltip", "{rid: " + tray["rid"].dump() + ", tooltip: 'Other'}"),
                  nullptr);
        EXPECT_EQ(ok(app, "plugin:tray|set_visible", "{rid: " + tray["rid"].dump() + ", visible: true}"),
                  nullptr);
        EXPECT_EQ(ok(app, "plugin:tray|remove_by_id", "{id: 'sweep-tray'}"), nullptr);
        EXPECT_EQ(ok(app, "plugin:tray|get_by_id", "{id: 'sweep-tray'}"), nullptr);
        // The image's answer is used directly as its rid and freed through the resources group.
        EXPECT_EQ(ok(app, "plugin:resources|close", "{rid: " + image.dump() + "}"), nullptr);
    });
}

TEST_F(CoreGroupsIntegration, BadArgumentsAreRefusedWithTheShellsText) {
    run_app([](AppHandle app) {
        // Each case gives an argument of the wrong type or an unknown kind, and some also leave
        // out keys the command needs.
        const std::pair<std::string, std::string> cases[] = {
            {"plugin:window|monitor_from_point", "{x: 'left', y: 1}"},
            {"plugin:window|is_maximized", "{label: 42}"},
            {"plugin:webview|create_webview_window", "{options: {label: 5}}"},
            {"plugin:menu|new", "{kind: 'Bogus'}"},
            {"plugin:menu|items", "{rid: 'one'}"},
            {"plugin:tray|new", "{options: {id: 5}}"},
            {"plugin:tray|set_title", "{rid: 'one'}"},
        };
        for (const auto& [command, args] : cases) {
            const auto outcome = page_call(app, command, args);
            ASSERT_TRUE(outcome.is_object() && outcome["err"].is_string())
                << command << " -> " << outcome.dump();
            EXPECT_TRUE(outcome["err"].get<std::string>().starts_with("invalid args `")) << outcome.dump();
            EXPECT_NE(outcome["err"].get<std::string>().find("for command `" + command + "`"),
                      std::string::npos)
                << outcome.dump();
        }
        // A well-formed call naming a window that does not exist is refused with the shell's
        // not-found text, not the invalid-args text.
        EXPECT_EQ(page_call(app, "plugin:window|is_focused", "{label: 'nowhere'}"),
                  (json{{"err", "window not found: nowhere"}}));
    });
}

} // namespace

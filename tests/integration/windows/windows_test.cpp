// The pop-out window, the page bridge, events and the hot key on real GTK/WebKitGTK windows.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "shortcuts.hpp"
#include "support/real_app.hpp"
#include "vonu/shell/plugins/plugins.hpp"

namespace {

using namespace vonu::test;
using vonu::shell::AppHandle;

// The outcome of a bridge call from "main" as JSON text ({"ok": value} or {"err": value}).
std::string call_from_main(AppHandle app, const std::string& command, const std::string& args) {
    return page_call(app, "main", command, args).dump();
}

class WindowsIntegration : public ::testing::Test {
protected:
    static void run_app(const std::function<void(AppHandle)>& checks) { run_real_app(checks); }
};

TEST_F(WindowsIntegration, PageCallTogglesThePopoutAndRefusedCallsGetTheirText) {
    run_app([](AppHandle app) {
        EXPECT_EQ(call_from_main(app, "toggle_popout_chat", "{agentId: 'agent_42'}"), R"({"ok":null})");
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
        EXPECT_EQ(call_from_main(app, "toggle_popout_chat", "{agentId: null}"), R"({"ok":null})");
        EXPECT_TRUE(eventually([&] { return !popout.is_visible().value_or(true); }));

        EXPECT_EQ(call_from_main(app, "toggle_popout_chat", "{agentId: 42}"),
                  R"({"err":"invalid args `agentId` for command `toggle_popout_chat`: invalid type: integer `42`, expected a string"})");

        EXPECT_EQ(call_from_main(app, "plugin:window|start_dragging", "{}"),
                  R"({"err":"Command plugin:window|start_dragging not allowed by ACL"})");
    });
}

TEST_F(WindowsIntegration, HotKeyTellsEveryPageAndTogglesThePopout) {
    run_app([](AppHandle app) {
        // A listener in the main page, through the bridge like the page's own code.
        ASSERT_TRUE(record_in_page(app, "main", "hotkey-toggle-chat", "__events"));
        // The key is pressed once the shell holds its grab.
        ASSERT_TRUE(eventually([&] {
            return on_main<bool>(app, [app] {
                auto* shortcuts = app.plugin_as<vonu::shell::plugins::GlobalShortcutPlugin>("global-shortcut");
                return shortcuts != nullptr && shortcuts->is_registered(vonu::app::toggle_chat_shortcut());
            });
        })) << "the hot key was never registered";
        ASSERT_EQ(std::system("xdotool key super+shift+a"), 0);
        ASSERT_TRUE(eventually([&] { return app.get_window("popout-chat").has_value(); }));
        EXPECT_TRUE(eventually([&] { return eval(app, "main", "JSON.stringify(window.__events)") == R"("[null]")"; }));
        auto popout = *app.get_window("popout-chat");
        ASSERT_TRUE(eventually([&] { return popout.is_focused().value_or(false); }));
        ASSERT_EQ(std::system("xdotool key super+shift+a"), 0);
        EXPECT_TRUE(eventually([&] { return !popout.is_visible().value_or(true); }));
    });
}

// Chooses an item of the tray menu through the menu the tray exports on the session bus, as a
// tray host does for a user's click.
bool choose_tray_item(const std::string& label) {
    const auto items = command_output(
        "gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher "
        "--method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems");
    std::smatch bus;
    if (!std::regex_search(items, bus, std::regex("'(:[0-9.]+)"))) {
        return false;
    }
    const std::string menu = "gdbus call --session --dest " + bus[1].str() +
                             " --object-path /org/ayatana/NotificationItem/main_tray/Menu --method ";
    const auto layout = command_output(menu + "com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'");
    std::smatch item;
    if (!std::regex_search(layout, item, std::regex("\\((\\d+), \\{[^}]*'label': <'" + label + "'>"))) {
        return false;
    }
    return std::system((menu + "com.canonical.dbusmenu.Event -- " + item[1].str() + " clicked '<0>' 0 >/dev/null")
                           .c_str()) == 0;
}

TEST_F(WindowsIntegration, TraySettingsShowsMainAndTellsEveryPage) {
    // A tray host's registry on this test's private bus.
    const std::string watcher = command_output("status-notifier-watcher >/dev/null 2>&1 & echo $!");
    ASSERT_FALSE(watcher.empty());
    ASSERT_TRUE(eventually([] {
        return command_output("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                              "--method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher")
                   .find("true") != std::string::npos;
    }));
    run_app([](AppHandle app) {
        ASSERT_TRUE(record_in_page(app, "main", "tray-click", "__events"));
        auto main = *app.get_window("main");
        ASSERT_TRUE(main.hide());
        ASSERT_TRUE(eventually([] { return choose_tray_item("Settings\u2026"); }));
        EXPECT_TRUE(eventually([&] { return eval(app, "main", "JSON.stringify(window.__events)") == R"("[\"settings\"]")"; }));
        EXPECT_TRUE(eventually([&] { return main.is_visible().value_or(false); }));
    });
    (void)std::system(("kill " + watcher).c_str());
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

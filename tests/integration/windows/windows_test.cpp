// The pop-out window, the page bridge, events and the hot key on real GTK/WebKitGTK windows.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "keyboard.hpp"
#include "shortcuts.hpp"
#include "support/real_app.hpp"
#include "support/tray_host.hpp"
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

// The key codes of the A and Q positions on this server's keyboard (XKB names AC01 and AD01).
constexpr unsigned a_position = 38;
constexpr unsigned q_position = 24;

TEST_F(WindowsIntegration, HotKeyIsThePhysicalKeyWhateverTheLayoutAndLocks) {
    run_app([](AppHandle app) {
        // The A and Q keys swap what they type; the server keeps it while this process is connected.
        ASSERT_EQ(std::system("xmodmap -e 'keycode 38 = q Q' -e 'keycode 24 = a A'"), 0);
        ASSERT_NE(command_output("xmodmap -pke").find("keycode  24 = a A"), std::string::npos);
        eval(app, "main", "(window.__keys = [], addEventListener('keydown', e => window.__keys.push(e.code)), 0)");
        ASSERT_TRUE(record_in_page(app, "main", "hotkey-toggle-chat", "__events"));
        ASSERT_TRUE(eventually([&] {
            return on_main<bool>(app, [app] {
                auto* shortcuts = app.plugin_as<vonu::shell::plugins::GlobalShortcutPlugin>("global-shortcut");
                return shortcuts != nullptr && shortcuts->is_registered(vonu::app::toggle_chat_shortcut());
            });
        })) << "the hot key was never registered";
        auto events = [&] { return eval(app, "main", "JSON.stringify(window.__events)"); };
        auto main = *app.get_window("main");
        ASSERT_TRUE(main.set_focus());
        ASSERT_TRUE(eventually([&] { return main.is_focused().value_or(false); }));
        Keyboard keyboard;
        ASSERT_TRUE(keyboard.connected());

        // The key that types "a" now is no hot key: it reaches the focused page as a key press.
        keyboard.chord(q_position);
        EXPECT_TRUE(eventually([&] { return eval(app, "main", "window.__keys.includes('KeyQ')") == "true"; }))
            << "the key at the Q position never reached the page";
        EXPECT_EQ(events(), R"("[]")");

        // The key at the A position is, with any state of Caps Lock and Num Lock.
        auto set_lock = [&](Lock lock, bool on) {
            if (keyboard.locked(lock) != on) {
                keyboard.toggle(lock);
            }
            return eventually([&] { return keyboard.locked(lock) == on; });
        };
        const struct {
            bool caps;
            bool num;
            const char* expected;
        } cases[] = {{false, false, R"("[null]")"},
                     {true, false, R"("[null,null]")"},
                     {false, true, R"("[null,null,null]")"},
                     {true, true, R"("[null,null,null,null]")"}};
        for (const auto& c : cases) {
            ASSERT_TRUE(set_lock(Lock::caps, c.caps));
            ASSERT_TRUE(set_lock(Lock::num, c.num));
            keyboard.chord(a_position);
            EXPECT_TRUE(eventually([&] { return events() == c.expected; }))
                << "Caps Lock " << c.caps << ", Num Lock " << c.num << ": " << events();
        }
        EXPECT_TRUE(app.get_window("popout-chat").has_value());
        ASSERT_TRUE(set_lock(Lock::caps, false));
        ASSERT_TRUE(set_lock(Lock::num, false));

        // Unregistered, the key is let go: it reaches the focused page again.
        EXPECT_EQ(page_call(app, "main", "plugin:global-shortcut|unregister", "{shortcuts: ['Super+Shift+KeyA']}"),
                  nlohmann::json::parse(R"({"ok":null})"));
        ASSERT_TRUE(main.set_focus());
        ASSERT_TRUE(eventually([&] { return main.is_focused().value_or(false); }));
        keyboard.chord(a_position);
        EXPECT_TRUE(eventually([&] { return eval(app, "main", "window.__keys.includes('KeyA')") == "true"; }))
            << "the released key never reached the page";
        EXPECT_EQ(events(), R"("[null,null,null,null]")");
    });
}

// Chooses an item of the tray menu through the menu the tray exports on the session bus, as a
// tray host does for a user's click.
bool choose_tray_item(TrayHost& host, const std::string& label) {
    const auto menu = host.menu_call(host.item_with_id("main-tray"));
    if (!menu) {
        return false;
    }
    const auto layout = command_output(*menu + "com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'");
    std::smatch item;
    if (!std::regex_search(layout, item, std::regex("\\((\\d+), \\{[^}]*'label': <'" + label + "'>"))) {
        return false;
    }
    return std::system((*menu + "com.canonical.dbusmenu.Event -- " + item[1].str() + " clicked '<0>' 0 >/dev/null")
                           .c_str()) == 0;
}

TEST_F(WindowsIntegration, TraySettingsShowsMainAndTellsEveryPage) {
    // A tray host's registry on this test's private bus.
    TrayWatcher watcher;
    run_app([](AppHandle app) {
        TrayHost host;
        ASSERT_TRUE(record_in_page(app, "main", "tray-click", "__events"));
        auto main = *app.get_window("main");
        ASSERT_TRUE(main.hide());
        ASSERT_TRUE(eventually([&] { return choose_tray_item(host, "Settings\u2026"); }));
        EXPECT_TRUE(eventually([&] { return eval(app, "main", "JSON.stringify(window.__events)") == R"("[\"settings\"]")"; }));
        EXPECT_TRUE(eventually([&] { return main.is_visible().value_or(false); }));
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

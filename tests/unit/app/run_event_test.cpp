/*
 * Tests the application layer through AppHarness, which builds the app on a scripted backend, logs
 * each window request and emitted event as text, and runs the event loop around an action to
 * return its exit code. They cover when the app exits or keeps running, how closing a window
 * differs for main and the pop-out, and what the global hotkey does on press and on release. They
 * also cover shortcut parsing, how a second launch is handled, and which page calls a window may
 * make. Each table case builds a new harness, so no log carries over from one case to the next.
 */
#include <gtest/gtest.h>

#include "app_harness.hpp"
#include "popout.hpp"
#include "second_instance.hpp"
#include "shortcuts.hpp"

namespace {

using vonu::test::AppHarness;
namespace shell = vonu::shell;

// Each case runs one action inside the event loop and then checks the exit code and the request
// log. A code of -1 only appears in cases whose log has no quit request. A coded exit or a restart
// hides main before it quits. The restart case's log shows the numeric value of
// shell::restart_exit_code.
TEST(AppRunEvents, ExitRules) {
    struct Case {
        const char* name;
        std::function<void(AppHarness&)> act;
        int code;
        std::vector<std::string> requests;
        bool process_alive;
    };
    const std::vector<Case> cases = {
        {"code-less request (last window gone) is prevented",
         [](AppHarness& h) {
             // Removing the close handler, which normally hides main, lets the user close really
             // destroy the last window. That produces the code-less exit request the test expects
             // to be prevented.
             h.window("main")->events.close_requested = nullptr;
             h.backend->user_close("main");
         },
         -1, {}, true},
        {"coded request proceeds and hides main", [](AppHarness& h) { h.handle().exit(0); }, 0,
         {"hide main", "quit 0"}, false},
        {"restart proceeds with its code", [](AppHarness& h) { h.handle().restart(); }, shell::restart_exit_code,
         {"hide main", "quit 2147483647"}, false},
        {"main's close button hides it", [](AppHarness& h) { h.backend->user_close("main"); }, -1, {"hide main"},
         true},
    };
    for (const auto& c : cases) {
        AppHarness h;
        // The name is streamed after each check so a failure says which case broke.
        EXPECT_EQ(h.run_loop([&] { c.act(h); }), c.code) << c.name;
        EXPECT_EQ(h.requests(), c.requests) << c.name;
    }
}

// Unlike main, whose close button only hides it, the pop-out created by toggle_popout is destroyed
// by a user close. Main stays alive.
TEST(AppRunEvents, PopoutClosesForReal) {
    AppHarness h;
    ASSERT_TRUE(vonu::app::toggle_popout(h.handle(), std::nullopt));
    h.run_loop([&] { h.backend->user_close("popout-chat"); });
    EXPECT_EQ(h.window("popout-chat"), nullptr);
    EXPECT_NE(h.window("main"), nullptr);
}

// A release of the toggle shortcut does nothing. A press emits "hotkey-toggle-chat" first and then
// creates the pop-out. A second press hides the pop-out instead of destroying it.
TEST(AppHotKey, PressEmitsThenTogglesReleasesAndOtherShortcutsIgnored) {
    AppHarness h;
    const auto toggle = vonu::app::toggle_chat_shortcut();
    ASSERT_TRUE(h.backend->press_hotkey(toggle, shell::HotKeyState::released));
    // Both logs start empty, so any entry here would come from the release.
    EXPECT_TRUE(h.events.empty());
    EXPECT_TRUE(h.requests().empty());

    // Another shortcut registered through the plugin reaches the handler and is ignored.
    const shell::HotKey other{.modifiers = shell::modifier::control, .code = "KeyB"};
    auto* plugin = h.handle().plugin_as<shell::plugins::GlobalShortcutPlugin>("global-shortcut");
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(plugin->register_shortcut(h.handle(), other));
    // The handler sees this press, but only the toggle shortcut acts: no event is emitted and no
    // pop-out is created.
    ASSERT_TRUE(h.backend->press_hotkey(other, shell::HotKeyState::pressed));
    EXPECT_TRUE(h.events.empty());
    EXPECT_EQ(h.window("popout-chat"), nullptr);

    // The event goes out before the window is made (listeners run as the emit happens).
    bool popout_existed_at_emit = true;
    // Listeners run synchronously inside the emit, so this one records whether the pop-out existed
    // at that moment.
    h.handle().listen("hotkey-toggle-chat",
                      [&](const nlohmann::json&) { popout_existed_at_emit = h.window("popout-chat") != nullptr; });
    ASSERT_TRUE(h.backend->press_hotkey(toggle, shell::HotKeyState::pressed));
    // Each event is logged as its name plus its JSON payload, which is null for this event.
    EXPECT_EQ(h.events, (std::vector<std::string>{"hotkey-toggle-chat null"}));
    EXPECT_FALSE(popout_existed_at_emit);
    ASSERT_NE(h.window("popout-chat"), nullptr);
    ASSERT_TRUE(h.backend->press_hotkey(toggle, shell::HotKeyState::pressed));
    EXPECT_FALSE(h.window("popout-chat")->visible);
}

// Letter keys become "Key" codes and digits become "Digit" codes, while "F5" is kept as written.
// "CmdOrCtrl" maps to control here. A trailing "+" with no key, an unknown modifier or empty text
// gives no value.
TEST(AppHotKey, PageShortcutsParse) {
    using shell::plugins::parse_shortcut;
    struct Case {
        const char* text;
        std::optional<shell::HotKey> expected;
    };
    const Case cases[] = {
        {"Super+Shift+A", shell::HotKey{shell::modifier::super | shell::modifier::shift, "KeyA"}},
        {"CmdOrCtrl+Shift+KeyA", shell::HotKey{shell::modifier::control | shell::modifier::shift, "KeyA"}},
        {"Alt+1", shell::HotKey{shell::modifier::alt, "Digit1"}},
        {"Control+F5", shell::HotKey{shell::modifier::control, "F5"}},
        {"Shift+", std::nullopt},
        {"Hyper+A", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_shortcut(c.text);
        EXPECT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
        // Values are compared only when both sides exist. A mismatch in presence has already been
        // reported just above.
        if (parsed && c.expected) {
            EXPECT_EQ(*parsed, *c.expected) << c.text;
        }
    }
}

TEST(AppSecondInstance, ShowsMainOnceThenForwardsLinksVerbatim) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {{"/usr/bin/vonu-desktop"}, {}},
        {{"/usr/bin/vonu-desktop", "vonu://chat/abc?sessionId=x y"}, {R"(deep-link "vonu://chat/abc?sessionId=x y")"}},
        {{"/usr/bin/vonu-desktop", "Vonu://chat/abc"}, {}},
        {{"/usr/bin/vonu-desktop", "vonu://"}, {R"(deep-link "vonu://")"}},
        {{"/usr/bin/vonu-desktop", "--launched-at-login", "vonu://a", "vonu://b"},
         {R"(deep-link "vonu://a")", R"(deep-link "vonu://b")"}},
    };
    for (const auto& c : cases) {
        AppHarness h;
        vonu::app::handle_second_instance(h.handle(), c.args, "/somewhere");
        EXPECT_EQ(h.requests(), (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
        EXPECT_EQ(h.events, c.events);
    }
}

} // namespace

namespace {

// A plugin command is allowed only when it comes from the local app origin and from a window
// granted access: main and "popout-x" are granted, "console-agent-x" is not. A foreign origin or
// the "null" origin is refused even in main. Every refusal gives status 400 and the same body.
TEST(AppAccess, PluginCallsNeedALocalPageInAGrantedWindow) {
    AppHarness h;
    ASSERT_TRUE(h.handle().create_window(shell::WindowConfig{.label = "console-agent-x", .title = "Console"}));
    ASSERT_TRUE(h.handle().create_window(shell::WindowConfig{.label = "popout-x", .title = "Pop-out"}));
    // The command name is percent-encoded as it travels in the request path; the refusal body
    // shows it decoded as plugin:event|listen.
    const std::string listen = "plugin%3Aevent%7Clisten";
    const std::string args = R"({"event":"x","handler":1})";
    const std::string refused = R"("Command plugin:event|listen not allowed by ACL")";
    struct Case {
        const char* window;
        const char* origin;
        int status;
    };
    for (const auto& c : {Case{"main", "vonu-app://localhost", 200}, Case{"popout-x", "vonu-app://localhost", 200},
                          Case{"main", "https://example.com", 400}, Case{"main", "null", 400},
                          Case{"console-agent-x", "vonu-app://localhost", 400}}) {
        auto [status, body] = h.page_call(c.window, listen, args, c.origin);
        EXPECT_EQ(status, c.status) << c.window << " " << c.origin;
        if (c.status != 200) {
            EXPECT_EQ(body, refused) << c.window << " " << c.origin;
        }
    }
    // The application's own command is never looked up.
    auto [status, body] = h.page_call("console-agent-x", "toggle_popout_chat", "{}", "https://example.com");
    // The body is printed on failure to show why the call was rejected.
    EXPECT_EQ(status, 200) << body;
}

} // namespace

/*
 * Checks what app setup does with the system tray and the global hotkey, and how the tray's menu
 * and icon events are routed. Creating AppHarness runs setup, so each test inspects the backend's
 * tray and hotkey records straight away. An optional callback configures the backend before setup,
 * which lets a test make tray or hotkey creation fail. Menu and icon events are fired directly
 * through the handlers stored on the recorded tray, and the results are read from the request and
 * event logs.
 */
#include <gtest/gtest.h>

#include "app_harness.hpp"
#include "exit_handling.hpp"
#include "setup.hpp"
#include "shortcuts.hpp"

namespace {

using vonu::test::AppHarness;
namespace shell = vonu::shell;

// Setup creates a single tray keyed "main-tray" with a tooltip and no title. Its menu opens on a
// left click and holds six entries, two of them separators. Setup also registers one global hotkey
// and opens the devtools on main.
TEST(AppTray, SetupBuildsTheTrayWithItsMenuHotKeyAndInspector) {
    AppHarness h;
    ASSERT_EQ(h.backend->trays().count("main-tray"), 1u);
    const auto& tray = h.backend->trays()["main-tray"].options;
    EXPECT_EQ(tray.tooltip, "Vonu");
    EXPECT_FALSE(tray.title);
    EXPECT_FALSE(tray.icon_as_template);
    EXPECT_TRUE(tray.show_menu_on_left_click);
    EXPECT_EQ(tray.icon.rgba.size(), 4096u);
    const auto& entries = tray.menu.entries;
    ASSERT_EQ(entries.size(), 6u);
    struct Expected {
        shell::MenuItem::Kind kind;
        const char* id;
        const char* text;
        std::optional<std::string> accelerator;
    };
    const Expected expected[] = {
        {shell::MenuItem::Kind::item, "open-home", "Open Vonu", std::nullopt},
        {shell::MenuItem::Kind::item, "new-chat", "New chat", "CmdOrCtrl+Shift+A"},
        {shell::MenuItem::Kind::separator, nullptr, nullptr, std::nullopt},
        {shell::MenuItem::Kind::item, "settings", "Settings\xE2\x80\xA6", std::nullopt},
        {shell::MenuItem::Kind::separator, nullptr, nullptr, std::nullopt},
        {shell::MenuItem::Kind::item, "quit", "Quit Vonu", "CmdOrCtrl+Q"},
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i]->kind, expected[i].kind) << i;
        // Separators have no id or text in the expected table, so only their kind is checked.
        if (expected[i].id != nullptr) {
            EXPECT_EQ(entries[i]->id, expected[i].id);
            EXPECT_EQ(entries[i]->text, expected[i].text);
            EXPECT_EQ(entries[i]->accelerator_text, expected[i].accelerator);
            EXPECT_TRUE(entries[i]->enabled);
        }
    }
    EXPECT_EQ(entries[2], entries[4]) << "one separator placed twice";
    // The registered hotkey is Super+Shift+A, the same key the page parser gives for
    // "Super+Shift+A". The menu's "CmdOrCtrl+Shift+A" is only the accelerator text shown in the
    // menu.
    EXPECT_EQ(h.backend->hotkeys(),
              (std::vector<shell::HotKey>{{.modifiers = shell::modifier::super | shell::modifier::shift, .code = "KeyA"}}));
    EXPECT_TRUE(h.window("main")->devtools_open);
}

// The callback runs before setup, so the tray fails and the toggle shortcut is already taken
// elsewhere. Neither failure stops setup, because the devtools are still opened afterwards.
TEST(AppTray, FailuresOfTrayAndHotKeySkipOnlyThemselves) {
    AppHarness h([](auto& backend) {
        backend.fail_trays(true);
        backend.hold_hotkey_elsewhere(vonu::app::toggle_chat_shortcut());
    });
    EXPECT_TRUE(h.backend->trays().empty());
    EXPECT_TRUE(h.backend->hotkeys().empty());
    EXPECT_TRUE(h.window("main")->devtools_open);
}

// Menu ids are matched case-sensitively, so "Quit" is not the quit item. Any id without an action
// is emitted as a "tray-click" event carrying the id. "settings" both shows main and emits its id,
// "new-chat" creates the pop-out, and "quit" hides main and then quits with code 0.
TEST(AppTray, MenuEventTable) {
    struct Case {
        const char* id;
        std::vector<std::string> requests;
        std::vector<std::string> events;
        bool popout;
    };
    const std::vector<Case> cases = {
        {"open-home", {"unminimize main", "show main", "focus main"}, {}, false},
        {"new-chat", {"create popout-chat"}, {}, true},
        {"settings", {"unminimize main", "show main", "focus main"}, {R"(tray-click "settings")"}, false},
        {"quit", {"hide main", "quit 0"}, {}, false},
        {"Quit", {}, {R"(tray-click "Quit")"}, false},
        {"something-else", {}, {R"(tray-click "something-else")"}, false},
    };
    for (const auto& c : cases) {
        AppHarness h;
        const int code = h.run_loop([&] { h.backend->trays()["main-tray"].events.menu_event(c.id); });
        // Only "quit" ends the loop, so only it returns 0.
        EXPECT_EQ(code, std::string(c.id) == "quit" ? 0 : -1) << c.id;
        EXPECT_EQ(h.requests(), c.requests) << c.id;
        EXPECT_EQ(h.events, c.events) << c.id;
        EXPECT_EQ(h.window("popout-chat") != nullptr, c.popout) << c.id;
    }
}

// Main is minimized first so a show is visible as an un-minimize. A left click shows it whether
// the button is pressed or released. A right or middle click, a double click, and enter, move or
// leave events leave it minimized.
TEST(AppTray, OnlyLeftClicksShowMain) {
    using Kind = shell::TrayIconEvent::Kind;
    struct Case {
        shell::TrayIconEvent event;
        bool shows;
    };
    const Case cases[] = {
        {{Kind::click, shell::MouseButton::left, shell::ButtonState::pressed}, true},
        {{Kind::click, shell::MouseButton::left, shell::ButtonState::released}, true},
        {{Kind::click, shell::MouseButton::right, shell::ButtonState::released}, false},
        {{Kind::click, shell::MouseButton::middle, shell::ButtonState::pressed}, false},
        {{Kind::double_click, shell::MouseButton::left, shell::ButtonState::released}, false},
        {{Kind::enter, shell::MouseButton::left, shell::ButtonState::released}, false},
        {{Kind::move, shell::MouseButton::left, shell::ButtonState::released}, false},
        {{Kind::leave, shell::MouseButton::left, shell::ButtonState::released}, false},
    };
    for (const auto& c : cases) {
        AppHarness h;
        h.backend->user_minimize("main");
        h.backend->trays()["main-tray"].events.icon_event(c.event);
        // A show logs exactly three requests: unminimize, show and focus. The user minimize itself
        // adds none, so a non-showing event leaves the log empty.
        EXPECT_EQ(h.requests().size(), c.shows ? 3u : 0u);
        EXPECT_EQ(!h.window("main")->minimized, c.shows);
    }
}

// Once main is destroyed, showing it logs no request, but the settings menu item still emits its
// tray-click event.
TEST(AppTray, MainWindowActionsDoNothingOnceMainIsGone) {
    AppHarness h;
    // Only a real destroy removes "main" (its close button hides it); emulate one.
    auto* main = h.window("main");
    main->events.close_requested = nullptr;
    h.backend->user_close("main");
    ASSERT_EQ(h.window("main"), nullptr);
    // Clearing the log drops the requests made while closing main, so only the actions below are
    // checked.
    h.backend->clear_log();
    vonu::app::show_main_window(h.handle());
    h.backend->trays()["main-tray"].events.menu_event("settings");
    EXPECT_TRUE(h.requests().empty());
    EXPECT_EQ(h.events, (std::vector<std::string>{R"(tray-click "settings")"}));
}

} // namespace

// The hot key in a Wayland session (a headless Weston), through a stand-in desktop portal on the
// private bus (run_on_weston.sh): what the program asks the portal for, and what the portal's
// answers and signals do.
#include <gtest/gtest.h>

#include <cstdlib>

#include "shortcuts.hpp"
#include "support/real_app.hpp"

namespace {

using namespace vonu::test;
using vonu::shell::AppHandle;

const std::string portal = "gdbus call --session --dest org.freedesktop.portal.Desktop --object-path "
                           "/org/freedesktop/portal/desktop --method org.vonu.test.Portal.";

bool hot_key_registered(AppHandle app) {
    auto* shortcuts = app.plugin_as<vonu::shell::plugins::GlobalShortcutPlugin>("global-shortcut");
    return shortcuts != nullptr && shortcuts->is_registered(vonu::app::toggle_chat_shortcut());
}

void record_hotkey_events(AppHandle app) {
    eval(app, "main",
         "(window.__events = [], window.__VONU_IPC__.invoke('plugin:event|listen', {event: 'hotkey-toggle-chat', "
         "handler: window.__VONU_IPC__.registerCallback(m => window.__events.push(m.payload))}), 0)");
}

std::string recorded_events(AppHandle app) { return eval(app, "main", "JSON.stringify(window.__events)"); }

TEST(WaylandHotKey, PortalBindingTellsEveryPageAndTogglesThePopout) {
    // Only a Wayland display is there to connect to.
    ASSERT_EQ(std::getenv("DISPLAY"), nullptr);
    ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr);
    run_real_app([](AppHandle app) {
        const std::string bindings = command_output(portal + "Bindings");
        EXPECT_NE(bindings.find("'LOGO+SHIFT+a')]"), std::string::npos) << bindings;
        EXPECT_TRUE(hot_key_registered(app));
        record_hotkey_events(app);
        ASSERT_EQ(std::system((portal + "Press >/dev/null").c_str()), 0);
        EXPECT_TRUE(eventually([&] { return recorded_events(app) == R"("[null]")"; })) << recorded_events(app);
        ASSERT_TRUE(eventually([&] { return app.get_window("popout-chat").has_value(); }))
            << "the pop-out never opened";
        // Unregistering lets go of the portal's binding.
        EXPECT_EQ(page_call(app, "main", "plugin:global-shortcut|unregister", "{shortcuts: ['Super+Shift+KeyA']}"),
                  nlohmann::json::parse(R"({"ok":null})"));
        EXPECT_FALSE(hot_key_registered(app));
    });
}

TEST(WaylandHotKey, DeclinedBindingLeavesTheProgramRunningWithoutHotKey) {
    ASSERT_EQ(std::getenv("DISPLAY"), nullptr);
    run_real_app([](AppHandle app) {
        const std::string bindings = command_output(portal + "Bindings");
        EXPECT_NE(bindings.find("'LOGO+SHIFT+a')]"), std::string::npos) << bindings;
        EXPECT_FALSE(hot_key_registered(app));
        record_hotkey_events(app);
        ASSERT_EQ(std::system((portal + "Press >/dev/null").c_str()), 0);
        // The page still answers, and the portal's signals found no listener.
        EXPECT_EQ(page_call(app, "main", "plugin:global-shortcut|is_registered", "{shortcut: 'Super+Shift+KeyA'}"),
                  nlohmann::json::parse(R"({"ok":false})"));
        EXPECT_EQ(recorded_events(app), R"("[]")");
        EXPECT_FALSE(app.get_window("popout-chat").has_value());
    });
}

} // namespace

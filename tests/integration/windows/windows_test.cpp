// The pop-out window, the page bridge, events and the hot key on real GTK/WebKitGTK windows.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/real_app.hpp"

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

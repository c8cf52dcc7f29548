/*
 * Exercises the chat popout through the in-memory harness: creating it with fixed settings and an
 * agent path, the toggle's response to each visible, focused or hidden state, and creation
 * failure. It also tests the page command that decodes agentId before toggling. Each case builds a
 * fresh AppHarness, so no window or log carries over between cases.
 */
#include <gtest/gtest.h>

#include "app_harness.hpp"
#include "popout.hpp"

namespace {

using vonu::app::toggle_popout;
using vonu::test::AppHarness;

TEST(AppPopout, CreatesTheWindowWithItsSettingsAndTheAgentPath) {
    struct Case {
        std::optional<std::string> agent;
        std::string url;
    };
    // The agent id is appended to the chat path unescaped, so "a/b?c" gives a nested path with a
    // query. No agent leaves the URL ending in "/chat/".
    for (const auto& c : std::vector<Case>{{"agent_1", "vonu-app://localhost/chat/agent_1"},
                                           {std::nullopt, "vonu-app://localhost/chat/"},
                                           {"a/b?c", "vonu-app://localhost/chat/a/b?c"}}) {
        AppHarness h;
        ASSERT_TRUE(toggle_popout(h.handle(), c.agent));
        auto* popout = h.window("popout-chat");
        ASSERT_NE(popout, nullptr);
        const auto& config = popout->request.config;
        EXPECT_EQ(popout->request.url, c.url);
        EXPECT_EQ(config.title, "Vonu Chat");
        EXPECT_EQ(config.width, 460);
        EXPECT_EQ(config.height, 620);
        EXPECT_EQ(config.min_width, 360);
        EXPECT_EQ(config.min_height, 480);
        EXPECT_TRUE(config.resizable);
        EXPECT_FALSE(config.always_on_top);
        EXPECT_FALSE(config.parent);
        EXPECT_TRUE(popout->visible && popout->focused);
    }
}

TEST(AppPopout, StateTable) {
    struct Case {
        const char* name;
        std::function<void(AppHarness&)> arrange;
        std::vector<std::string> requests; // what the toggle asked of the platform
        bool visible_after;
    };
    // Creates the popout for agent "a", then clears the log so a case records only what the toggle
    // under test requests.
    auto make = [](AppHarness& h) {
        ASSERT_TRUE(toggle_popout(h.handle(), "a"));
        h.backend->clear_log();
    };
    const std::vector<Case> cases = {
        {"visible and focused: hidden", make, {"hide popout-chat"}, false},
        {"visible, another window focused: focused",
         [&](AppHarness& h) {
             make(h);
             (void)h.handle().get_window("main")->set_focus();
             h.backend->clear_log();
         },
         {"show popout-chat", "focus popout-chat"},
         true},
        {"hidden: shown and focused",
         [&](AppHarness& h) {
             make(h);
             (void)h.handle().get_window("popout-chat")->hide();
             h.backend->clear_log();
         },
         {"show popout-chat", "focus popout-chat"},
         true},
        {"failing queries count as no",
         [&](AppHarness& h) {
             make(h);
             h.backend->fail_queries(true);
         },
         {"show popout-chat", "focus popout-chat"},
         true},
    };
    for (const auto& c : cases) {
        AppHarness h;
        c.arrange(h);
        ASSERT_TRUE(toggle_popout(h.handle(), "other-agent")) << c.name;
        EXPECT_EQ(h.requests(), c.requests) << c.name;
        EXPECT_EQ(h.window("popout-chat")->visible, c.visible_after) << c.name;
        // The window keeps the page it was made with.
        EXPECT_EQ(h.window("popout-chat")->request.url, "vonu-app://localhost/chat/a") << c.name;
    }
}

TEST(AppPopout, CreationFailureIsReturnedAndLeavesNoWindow) {
    // A failed creation returns the platform's message and leaves no window record, so the next
    // toggle builds afresh.
    AppHarness h;
    h.backend->fail_next_creation("the platform said no");
    auto result = toggle_popout(h.handle(), "a");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "the platform said no");
    EXPECT_EQ(h.window("popout-chat"), nullptr);
    // Closing destroys it; the next toggle builds a new one with its own agent.
    ASSERT_TRUE(toggle_popout(h.handle(), "b"));
    h.backend->user_close("popout-chat");
    EXPECT_EQ(h.window("popout-chat"), nullptr);
    ASSERT_TRUE(toggle_popout(h.handle(), "c"));
    EXPECT_EQ(h.window("popout-chat")->request.url, "vonu-app://localhost/chat/c");
}

struct Reply {
    bool ok = false;
    nlohmann::json value;
};

// Sends toggle_popout_chat as a local call from "main" through handle_command and captures the
// reply. The test relies on the callback running before handle_command returns, since reply lives
// on this stack. std::get throws if the response is not JSON.
Reply call_toggle(AppHarness& h, vonu::shell::InvokeBody body) {
    Reply reply;
    vonu::shell::Invocation call("toggle_popout_chat", std::move(body),
                                 vonu::shell::Caller{.window_label = "main", .webview_label = "main",
                                                     .local = true, .origin = "vonu-app://localhost", .document = {}},
                                 {}, [&](bool ok, vonu::shell::InvokeResponse value) {
                                     reply.ok = ok;
                                     reply.value = std::get<nlohmann::json>(value);
                                 });
    vonu::app::handle_command(h.handle(), std::move(call));
    return reply;
}

// A missing or null agentId means no agent and succeeds with a null value. A number or a raw byte
// body is refused with the prefixed message, and no window is made. The last check shows a
// creation failure arriving as a failed reply whose value is the platform's message.
TEST(AppPopout, PageCommandDecodesItsArguments) {
    const std::string prefix = "invalid args `agentId` for command `toggle_popout_chat`: ";
    struct Case {
        const char* name;
        vonu::shell::InvokeBody body;
        bool ok;
        nlohmann::json value;
        std::optional<std::string> url;
    };
    const std::vector<Case> cases = {
        {"missing", nlohmann::json::object(), true, nullptr, "vonu-app://localhost/chat/"},
        {"null", nlohmann::json{{"agentId", nullptr}}, true, nullptr, "vonu-app://localhost/chat/"},
        {"string", nlohmann::json{{"agentId", "a"}}, true, nullptr, "vonu-app://localhost/chat/a"},
        {"number", nlohmann::json{{"agentId", 42}}, false,
         prefix + "invalid type: integer `42`, expected a string", std::nullopt},
        {"raw bytes", std::vector<std::uint8_t>{1, 2, 3}, false,
         prefix + "command toggle_popout_chat expected a value for key agentId but the IPC call used a bytes payload",
         std::nullopt},
    };
    for (const auto& c : cases) {
        AppHarness h;
        auto reply = call_toggle(h, c.body);
        EXPECT_EQ(reply.ok, c.ok) << c.name;
        EXPECT_EQ(reply.value, c.value) << c.name;
        auto* popout = h.window("popout-chat");
        if (c.url) {
            ASSERT_NE(popout, nullptr) << c.name;
            EXPECT_EQ(popout->request.url, *c.url) << c.name;
        } else {
            EXPECT_EQ(popout, nullptr) << c.name;
        }
    }
    AppHarness h;
    h.backend->fail_next_creation("no window for you");
    auto reply = call_toggle(h, nlohmann::json{{"agentId", "a"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "no window for you");
}

} // namespace

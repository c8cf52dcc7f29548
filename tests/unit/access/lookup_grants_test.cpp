/*
 * Checks lookup_grants. Given a command, a window label, a webview label and a call origin, it
 * returns pointers to the table grants that apply, or an error reading "Command <name> not allowed
 * by ACL". The first three tests use the built-in table. The rest use small hand-made tables to
 * exercise denied grants, webview patterns, remote contexts, scope ids and covers_app_commands.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vonu/shell/access/built_in.hpp"

namespace {

using namespace vonu::shell::access;

// Built on first use and shared by every test, so pointers returned by lookup_grants keep pointing
// into the same table across tests.
const CommandPermissionTable& table() {
    static const CommandPermissionTable built = make_command_permission_table();
    return built;
}

// Dereferences without checking, so text must be a pattern that parse accepts; an empty string is
// not.
LabelPattern pattern(const char* text) {
    return *LabelPattern::parse(text);
}

// Builds a grant for local calls only. It admits a window whose label matches any of windows, or a
// webview whose label matches any of webviews, and carries an optional scope id.
CommandGrant local_grant(std::vector<const char*> windows, std::vector<const char*> webviews = {},
                         std::optional<std::uint64_t> scope_id = std::nullopt) {
    CommandGrant grant{GrantContext::local(), {}, {}, scope_id};
    for (const char* w : windows) {
        grant.windows.push_back(pattern(w));
    }
    for (const char* w : webviews) {
        grant.webviews.push_back(pattern(w));
    }
    return grant;
}

TEST(AccessLookupGrants, SweepOverEveryKeyLabelAndOrigin) {
    std::vector<std::string> commands;
    for (const auto& [key, list] : table().allowed_grants) {
        commands.push_back(key);
    }
    // Keys absent from the table, each close to a real one. Matching is exact, so each of these
    // misses: a trailing space, a changed case, the manifest key "core:window" in place of the
    // plugin name, or an empty command name.
    for (const char* unknown : {"plugin:window|start_dragging", "plugin:window|set_size",
                                "plugin:os|hostname", "plugin:oauth|start", "plugin:oauth|cancel",
                                "plugin:Window|show", "plugin:window|Show", "plugin:core:window|show",
                                "plugin:nothing|here", "plugin:", "plugin:window|show ", "plugin:window|"}) {
        commands.emplace_back(unknown);
    }
    struct Label {
        const char* label;
        bool admitted;
    };
    // admitted marks the labels the built-in grants are expected to admit: exactly "main" and
    // labels starting with "popout-", compared case-sensitively.
    const Label labels[] = {
        {"main", true},        {"Main", false},        {"main2", false},          {"popout-", true},
        {"popout-chat", true}, {"Popout-chat", false}, {"console-agent-x", false}};
    const CallOrigin origins[] = {CallOrigin::local(),
                                  CallOrigin::remote("https://console.example.test/agent/x")};

    for (const std::string& command : commands) {
        const auto in_table = table().allowed_grants.find(command);
        for (const auto& label : labels) {
            for (const CallOrigin& origin : origins) {
                SCOPED_TRACE(command + " from " + label.label +
                             (origin.is_local() ? " (local)" : " (remote)"));
                // The web view of a window carries the window's label.
                const auto result = lookup_grants(table(), command, label.label, label.label, origin);
                // A call is expected to pass only when the key is in the table, the label is
                // admitted and the origin is local; no built-in key admits any remote origin.
                const bool allowed =
                    in_table != table().allowed_grants.end() && label.admitted && origin.is_local();
                ASSERT_EQ(result.has_value(), allowed);
                if (allowed) {
                    ASSERT_EQ(result->size(), in_table->second.size());
                    for (std::size_t i = 0; i < result->size(); ++i) {
                        // Every grant of an allowed key must come back as a pointer to that very
                        // table element, in table order.
                        EXPECT_EQ((*result)[i], &in_table->second[i]);
                    }
                } else {
                    EXPECT_EQ(result.error().message, "Command " + command + " not allowed by ACL");
                }
            }
        }
    }
}

// Commands without the "plugin:" prefix, the empty string included, pass with an empty grant list
// for any label and origin. channel_data_command passes the same way, although it carries the
// prefix and has no table entry.
TEST(AccessLookupGrants, ApplicationCommandsAndTheChannelCommandNeedNoLookup) {
    for (const std::string_view command :
         {std::string_view("toggle_popout_chat"), std::string_view("anything"), std::string_view(""),
          channel_data_command}) {
        for (const char* label : {"main", "console-agent-x", "Main"}) {
            for (const CallOrigin& origin :
                 {CallOrigin::local(), CallOrigin::remote("https://elsewhere.test/")}) {
                const auto result = lookup_grants(table(), command, label, label, origin);
                ASSERT_TRUE(result.has_value()) << command << " " << label;
                EXPECT_TRUE(result->empty());
            }
        }
    }
    EXPECT_TRUE(channel_data_command.starts_with("plugin:"));
    EXPECT_FALSE(table().allowed_grants.contains(channel_data_command));
}

TEST(AccessLookupGrants, HttpFetchCarriesScopeOneAndListenBothGrants) {
    const auto fetch = lookup_grants(table(), "plugin:http|fetch", "main", "main", CallOrigin::local());
    ASSERT_TRUE(fetch.has_value());
    ASSERT_EQ(fetch->size(), 1U);
    // scope_ids_of gathers the scope ids of the returned grants: one id for fetch, none for the
    // two listen grants.
    EXPECT_EQ(fetch->front()->scope_id, 1U);
    EXPECT_EQ(scope_ids_of(*fetch), std::vector<std::uint64_t>{1});

    const auto listen =
        lookup_grants(table(), "plugin:event|listen", "popout-chat", "popout-chat", CallOrigin::local());
    ASSERT_TRUE(listen.has_value());
    EXPECT_EQ(listen->size(), 2U);
    EXPECT_TRUE(scope_ids_of(*listen).empty());
}

// The rule itself, on small tables that use the parts the built-in table leaves empty.
TEST(AccessLookupGrants, DeniedKeysAreRefusedBeforeAllowedOnes) {
    CommandPermissionTable custom;
    custom.allowed_grants["plugin:x|run"].push_back(local_grant({"*"}));
    // The same key in denied_grants refuses the call, even though the allowed grant matches every
    // window label.
    custom.denied_grants["plugin:x|run"].push_back(local_grant({"*"}));
    const auto result = lookup_grants(custom, "plugin:x|run", "main", "main", CallOrigin::local());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Command plugin:x|run not allowed by ACL");
}

TEST(AccessLookupGrants, WebViewPatternsAdmitToo) {
    CommandPermissionTable custom;
    custom.allowed_grants["plugin:x|run"].push_back(local_grant({"main"}, {"side-*"}));
    struct Case {
        const char* window;
        const char* webview;
        bool allowed;
    };
    // A grant admits a call when either the window label or the webview label matches. "Side-x"
    // fails because "side-*" is case-sensitive.
    const Case cases[] = {{"main", "other", true},
                          {"other", "side-panel", true},
                          {"other", "other", false},
                          {"other", "Side-x", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(lookup_grants(custom, "plugin:x|run", c.window, c.webview, CallOrigin::local()).has_value(),
                  c.allowed)
            << c.window << " " << c.webview;
    }
}

TEST(AccessLookupGrants, OnlyTheGrantsThatMatchTravelInTableOrder) {
    CommandPermissionTable custom;
    custom.allowed_grants["plugin:x|run"] = {local_grant({"popout-*"}, {}, 7), local_grant({"main"}, {}, 8),
                                             local_grant({"*"}, {}, 9)};
    auto remote = *GrantContext::remote("https://*.example.test/*");
    custom.allowed_grants["plugin:x|run"].push_back(CommandGrant{remote, {pattern("main")}, {}, 10});

    // From local "main", grant 7 ("popout-*") misses and grant 10 is remote-only, leaving 8 and 9
    // in table order.
    const auto from_main = lookup_grants(custom, "plugin:x|run", "main", "main", CallOrigin::local());
    ASSERT_TRUE(from_main.has_value());
    EXPECT_EQ(scope_ids_of(*from_main), (std::vector<std::uint64_t>{8, 9}));

    const auto remote_main = lookup_grants(custom, "plugin:x|run", "main", "main",
                                           CallOrigin::remote("https://a.example.test/page"));
    ASSERT_TRUE(remote_main.has_value());
    EXPECT_EQ(scope_ids_of(*remote_main), (std::vector<std::uint64_t>{10}));

    EXPECT_FALSE(
        lookup_grants(custom, "plugin:x|run", "main", "main", CallOrigin::remote("https://example.org/"))
            .has_value());
}

TEST(AccessLookupGrants, ApplicationCommandsAreLookedUpWhenTheTableCoversThem) {
    CommandPermissionTable custom;
    // With covers_app_commands set, application commands go through the table like plugin
    // commands, so a label with no matching grant is refused.
    custom.covers_app_commands = true;
    custom.allowed_grants["toggle_popout_chat"].push_back(local_grant({"main"}));
    EXPECT_TRUE(lookup_grants(custom, "toggle_popout_chat", "main", "main", CallOrigin::local()).has_value());
    const auto refused =
        lookup_grants(custom, "toggle_popout_chat", "popout-chat", "popout-chat", CallOrigin::local());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Command toggle_popout_chat not allowed by ACL");
}

} // namespace

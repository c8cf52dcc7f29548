/*
 * Checks the scope tables the access layer builds in: five http command scopes and one global
 * opener scope, the lookups over them, and how join_call_scope merges a call's command scopes with
 * its plugin's global scope. Expected allow lists are rebuilt here from the build settings, so
 * they follow the domains the build is configured with.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vonu/build_settings.hpp"
#include "vonu/shell/access/built_in.hpp"

namespace {

using namespace vonu::shell::access;
using nlohmann::json;

std::vector<json> http_allow_list() {
    namespace s = vonu::settings;
    const auto url = [](std::string host) { return json{{"url", "https://" + host + "/**"}}; };
    return {
        url("*." + std::string(s::product_domain)), url("*." + std::string(s::identity_name) + ".*"),
        url(std::string(s::identity_name) + ".*"),  url(std::string(s::identity_telemetry_host)),
        url("*." + std::string(s::payment_domain)), url("*." + std::string(s::crash_domain)),
    };
}

std::vector<json> opener_allow_list() {
    return {{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
}

// The map iterates in key order, so ids must come out exactly 1 to 5. Each id holds the six http
// entries and no deny list. Differing addresses of two allow vectors show the ids do not share one
// list.
TEST(AccessScopes, CommandScopeTableHoldsFiveCopiesOfTheSixEntries) {
    const CommandScopeTable scopes = make_command_scope_table();
    std::vector<std::uint64_t> ids;
    for (const auto& [id, scope] : scopes) {
        ids.push_back(id);
        EXPECT_EQ(scope.allow, http_allow_list()) << id;
        EXPECT_TRUE(scope.deny.empty()) << id;
    }
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_NE(&scopes.at(1).allow, &scopes.at(2).allow);
}

// For member i of the http default set, that permission's first command must hold one grant with
// scope id i+1, so ids follow the set's order. fetch_send must have id 3 and fetch_cancel_body id
// 5.
TEST(AccessScopes, ScopeIdsFollowTheHttpDefaultSetOrder) {
    const CommandPermissionTable table = make_command_permission_table();
    const ManifestTable manifests = make_manifest_table();
    const PermissionGroup* http = manifests.default_set("http");
    ASSERT_NE(http, nullptr);
    for (std::size_t i = 0; i < http->members.size(); ++i) {
        const PermissionEntry* entry = manifests.permission("http", http->members[i]);
        ASSERT_NE(entry, nullptr);
        const auto& grants = table.allowed_grants.at("plugin:http|" + entry->allowed_commands.front());
        ASSERT_EQ(grants.size(), 1U);
        EXPECT_EQ(grants.front().scope_id, i + 1) << http->members[i];
    }
    EXPECT_EQ(table.allowed_grants.at("plugin:http|fetch_send").front().scope_id, 3U);
    EXPECT_EQ(table.allowed_grants.at("plugin:http|fetch_cancel_body").front().scope_id, 5U);
}

// Only the opener plugin has a global scope, allowing mailto, tel, http and https URLs with no
// deny entries.
TEST(AccessScopes, GlobalScopeTableHoldsOnlyTheOpener) {
    const GlobalScopeTable scopes = make_global_scope_table();
    ASSERT_EQ(scopes.size(), 1U);
    EXPECT_EQ(scopes.begin()->first, "opener");
    EXPECT_EQ(scopes.begin()->second.allow, opener_allow_list());
    EXPECT_TRUE(scopes.begin()->second.deny.empty());
}

// Id lookup finds 1 and 5 but returns null for 0, 6 and 100. Key lookup matches exactly, so
// "http", "Opener", a trailing space and the empty key all return null.
TEST(AccessScopes, LookupsFindOnlyWhatIsFiled) {
    const CommandScopeTable command_scopes = make_command_scope_table();
    const GlobalScopeTable global_scopes = make_global_scope_table();
    for (const std::uint64_t id : {1, 5}) {
        EXPECT_NE(lookup_command_scope(command_scopes, id), nullptr) << id;
    }
    for (const std::uint64_t id : {0, 6, 100}) {
        EXPECT_EQ(lookup_command_scope(command_scopes, id), nullptr) << id;
    }
    EXPECT_NE(lookup_global_scope(global_scopes, "opener"), nullptr);
    for (const char* key : {"http", "Opener", "opener ", ""}) {
        EXPECT_EQ(lookup_global_scope(global_scopes, key), nullptr) << key;
    }
}

// Traces a local call from window and webview "main": lookup_grants, then scope_ids_of, then
// join_call_scope. fetch carries scope id 1, so it gets the http allow list and an empty global
// scope. open_url's grant has no scope id, so its own allow list is empty and the opener global
// scope is attached.
TEST(AccessScopes, CallScopeOfTheBuiltInReaders) {
    const CommandScopeTable command_scopes = make_command_scope_table();
    const GlobalScopeTable global_scopes = make_global_scope_table();
    const CommandPermissionTable table = make_command_permission_table();

    const auto fetch = lookup_grants(table, "plugin:http|fetch", "main", "main", CallOrigin::local());
    ASSERT_TRUE(fetch.has_value());
    const auto fetch_scope = join_call_scope(command_scopes, global_scopes, scope_ids_of(*fetch), "http");
    ASSERT_TRUE(fetch_scope.has_value());
    EXPECT_EQ(fetch_scope->allow, http_allow_list());
    EXPECT_TRUE(fetch_scope->deny.empty());
    EXPECT_EQ(fetch_scope->global, Scope{});

    const auto open = lookup_grants(table, "plugin:opener|open_url", "main", "main", CallOrigin::local());
    ASSERT_TRUE(open.has_value());
    const auto open_scope = join_call_scope(command_scopes, global_scopes, scope_ids_of(*open), "opener");
    ASSERT_TRUE(open_scope.has_value());
    EXPECT_TRUE(open_scope->allow.empty());
    EXPECT_EQ(open_scope->global.allow, opener_allow_list());
}

TEST(AccessScopes, JoiningKeepsGrantOrderAndNamesAMissingId) {
    const CommandScopeTable command_scopes = {
        {1, Scope{{json{{"url", "a"}}}, {json{{"url", "x"}}}}},
        {2, Scope{{json{{"url", "b"}}, json{{"url", "c"}}}, {}}},
    };
    const GlobalScopeTable global_scopes = {{"p", Scope{{json{{"url", "g"}}}, {json{{"url", "h"}}}}}};

    const std::vector<std::uint64_t> ids = {2, 1};
    // With ids {2, 1}, allow lists are concatenated in that order (b, c, then a), and deny lists
    // the same way. The plugin's global scope is attached unchanged.
    const auto joined = join_call_scope(command_scopes, global_scopes, ids, "p");
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->allow, (std::vector<json>{{{"url", "b"}}, {{"url", "c"}}, {{"url", "a"}}}));
    EXPECT_EQ(joined->deny, (std::vector<json>{{{"url", "x"}}}));
    EXPECT_EQ(joined->global, global_scopes.at("p"));

    const std::vector<std::uint64_t> gap = {1, 9};
    // Id 9 has no scope, so the whole join fails with a message naming it. The last check shows
    // the largest uint64_t value printed in full.
    const auto missing = join_call_scope(command_scopes, global_scopes, gap, "p");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "missing command scope for key 9");
    EXPECT_EQ(missing_scope_message(18446744073709551615ULL),
              "missing command scope for key 18446744073709551615");
}

} // namespace

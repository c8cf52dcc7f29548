// The scope decisions of "fetch" and "open_url" over the built-in tables and over small
// hand-made ones (deny entries, empty lists, entries that do not convert).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vonu/build_settings.hpp"
#include "vonu/shell/access/built_in.hpp"
#include "vonu/shell/plugins/http_opener.hpp"

namespace {

using namespace vonu::shell;
using nlohmann::json;
namespace s = vonu::settings;

// Copies a string_view setting into a std::string so it can be joined to literals with +.
std::string str(std::string_view text) {
    return std::string(text);
}

// Looks up the grants for the fetch command as a local call from window and webview "main" and
// returns their scope ids. A failed lookup is recorded as a test failure and yields an empty list,
// which admits nothing.
std::vector<std::uint64_t> fetch_scope_ids(const access::AccessAuthority& authority) {
    auto grants = authority.lookup_grants("plugin:http|fetch", "main", "main", access::CallOrigin::local());
    EXPECT_TRUE(grants.has_value());
    return grants ? access::scope_ids_of(*grants) : std::vector<std::uint64_t>{};
}

// One URL and whether the scope check must admit it; the opener cases reuse it.
struct FetchCase {
    std::string url;
    bool admitted;
};

std::vector<FetchCase> fetch_cases() {
    const auto domain = str(s::product_domain);
    const auto identity = str(s::identity_name);
    const auto telemetry = str(s::identity_telemetry_host);
    return {
        // Below the product's domain, at any depth, any path, query and fragment.
        {"https://api." + domain + "/v1/agents?limit=5#top", true},
        {"https://" + str(s::api_host) + "/", true},
        {"https://a.b.c." + domain, true},
        {"https://api." + domain + ":443/x", true},
        {"https://API." + domain + "/x", true},
        // The identity service's hosts and its telemetry host.
        {"https://" + str(s::identity_instance_host) + "/v1/client", true},
        {"https://" + identity + ".example.org/x", true},
        {"https://" + telemetry + "/v1/event", true},
        // Below the payment provider's and the crash-reporting service's domains.
        {"https://" + str(s::payment_api_host) + "/v1/tokens", true},
        {"https://o1.ingest.us." + str(s::crash_domain) + "/api/1/envelope/", true},
        // Bare domains.
        {"https://" + domain + "/", false},
        {"https://" + str(s::payment_domain) + "/", false},
        {"https://" + str(s::crash_domain) + "/", false},
        // The domain glued to a longer label, or followed by more labels.
        {"https://evil" + domain + "/", false},
        {"https://api." + domain + ".example.com/", false},
        {"https://not" + identity + ".example.org/", false},
        // Plain HTTP and other schemes to admitted hosts.
        {"http://api." + domain + "/v1", false},
        {"http://" + telemetry + "/", false},
        {"ftp://api." + domain + "/", false},
        {"wss://api." + domain + "/", false},
        // Below the telemetry host.
        {"https://x." + telemetry + "/", false},
        // Another port than HTTPS's own.
        {"https://api." + domain + ":8443/", false},
        // The product's domain only in the path or query of another host.
        {"https://example.com/." + domain + "/x", false},
        {"https://example.com/?next=." + domain, false},
        // Not a URL at all.
        {"api." + domain, false},
        {"", false},
    };
}

// Every admitted URL must return a value, and every refused one must fail with a message naming
// that URL. The fetch command is expected to carry exactly one scope id, 1.
TEST(HttpScope, BuiltInTablesAdmitOnlyTheConfiguredHttpsHosts) {
    const auto authority = access::make_access_authority();
    const auto ids = fetch_scope_ids(*authority);
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1}));
    for (const auto& [url, admitted] : fetch_cases()) {
        auto decision = plugins::check_fetch_scope(*authority, ids, url);
        EXPECT_EQ(decision.has_value(), admitted) << url;
        // Only expected refusals get their message checked; an unexpected refusal is already
        // reported by the line above.
        if (!admitted && !decision) {
            EXPECT_EQ(decision.error().message, "url not allowed on the configured scope: " + url);
        }
    }
    // The checks on id 1 fill that id's cache entry; id 2 was never asked for, so its entry stays
    // empty.
    EXPECT_TRUE(authority->command_scope_cache_filled(1));
    EXPECT_FALSE(authority->command_scope_cache_filled(2));
}

// With an empty id list even a URL the built-in tables allow is refused, with the same message as
// any refused URL.
TEST(HttpScope, WithoutScopeIdsNothingIsAdmitted) {
    const auto authority = access::make_access_authority();
    auto decision = plugins::check_fetch_scope(*authority, {}, "https://api." + str(s::product_domain) + "/");
    ASSERT_FALSE(decision);
    EXPECT_EQ(decision.error().message,
              "url not allowed on the configured scope: https://api." + str(s::product_domain) + "/");
}

// Builds an authority with no manifests and no command permissions, one command scope under id 1
// and one global scope keyed by the plugin name. The plugin must be the one whose check runs,
// "http" or "opener", for the global scope to count.
std::shared_ptr<access::AccessAuthority> authority_with(access::Scope command, access::Scope global,
                                                        std::string_view plugin) {
    access::GlobalScopeTable globals;
    globals.emplace(std::string(plugin), std::move(global));
    return std::make_shared<access::AccessAuthority>(
        access::ManifestTable{}, access::CommandPermissionTable{},
        access::CommandScopeTable{{1, std::move(command)}}, std::move(globals));
}

// Wraps a URL pattern as the {"url": ...} object that a scope entry takes.
json url_entry(std::string pattern) {
    return json{{"url", std::move(pattern)}};
}

// The command scope allows the subdomains of example.com, and the global scope adds
// example.org/api and denies everything on secret.example.com.
TEST(HttpScope, DenyEntriesWinAndTheGlobalScopeJoinsIn) {
    const std::vector<std::uint64_t> ids{1};
    auto authority = authority_with({.allow = {url_entry("https://*.example.com")}, .deny = {}},
                                    {.allow = {url_entry("https://example.org/api/*")},
                                     .deny = {url_entry("https://secret.example.com/**")}},
                                    "http");
    // secret.example.com matches the allowed *.example.com but is refused by the deny, so deny
    // wins. example.org/other matches neither allow pattern.
    const std::vector<FetchCase> cases = {
        {"https://www.example.com/any/path?q#h", true},
        {"https://secret.example.com/x", false},
        {"https://example.org/api/v1", true},
        {"https://example.org/other", false},
    };
    for (const auto& [url, admitted] : cases) {
        EXPECT_EQ(plugins::check_fetch_scope(*authority, ids, url).has_value(), admitted) << url;
    }
}

// An empty allow list refuses every URL. An entry that cannot be read fails the whole call, even
// though the other entry would admit the URL.
TEST(HttpScope, EmptyAllowListRefusesAndBadEntriesFailTheCall) {
    const std::vector<std::uint64_t> ids{1};
    auto empty = authority_with({}, {}, "http");
    EXPECT_FALSE(plugins::check_fetch_scope(*empty, ids, "https://example.com/"));

    struct BadCase {
        json entry;
        std::string message_start;
    };
    // Three bad entries: a pattern that does not parse, a bare string instead of an object, and an
    // object without the url key.
    const std::vector<BadCase> cases = {
        {url_entry("https://(example.com"), "invalid url pattern `https://(example.com`"},
        {json("https://example.com"), "invalid http scope entry"},
        {json{{"path", "x"}}, "invalid http scope entry"},
    };
    for (const auto& [entry, message_start] : cases) {
        auto authority =
            authority_with({.allow = {url_entry("https://*.example.com"), entry}, .deny = {}}, {}, "http");
        auto decision = plugins::check_fetch_scope(*authority, ids, "https://www.example.com/");
        ASSERT_FALSE(decision) << entry.dump();
        EXPECT_TRUE(decision.error().message.starts_with(message_start)) << decision.error().message;
        // Not kept: the next call fails the same way.
        auto again = plugins::check_fetch_scope(*authority, ids, "https://www.example.com/");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message, decision.error().message);
    }
    // A scope id without a scope.
    auto authority = authority_with({}, {}, "http");
    // Id 7 has no entry in the command scope table, so the call fails naming that key instead of
    // simply refusing the URL.
    const std::vector<std::uint64_t> missing{7};
    auto decision = plugins::check_fetch_scope(*authority, missing, "https://www.example.com/");
    ASSERT_FALSE(decision);
    EXPECT_EQ(decision.error().message, "missing command scope for key 7");
}

TEST(OpenerScope, BuiltInGlobalScopeAdmitsMailPhoneAndWebLinks) {
    const auto authority = access::make_access_authority();
    auto grants =
        authority->lookup_grants("plugin:opener|open_url", "main", "main", access::CallOrigin::local());
    ASSERT_TRUE(grants);
    const auto ids = access::scope_ids_of(*grants);
    EXPECT_TRUE(ids.empty());
    const std::vector<FetchCase> cases = {
        {"mailto:support@example.com", true},
        {"mailto:", true},
        {"tel:+1-555-0100", true},
        {"http://example.com/a/b?c#d", true},
        {"https://example.com/a/b/c", true},
        {"https://", true},
        {"file:///etc/passwd", false},
        {"HTTPS://x", false},
        {"Mailto:someone@example.com", false},
        {"javascript:alert(1)", false},
        {" https://example.com", false},
        {"https:/example.com", false},
        {"smb://server/share", false},
        {"", false},
        {std::string("https://x\0y", 11), false},
    };
    for (const auto& [url, admitted] : cases) {
        auto decision = plugins::check_open_scope(*authority, ids, url, std::nullopt);
        EXPECT_EQ(decision.has_value(), admitted) << url;
        if (!admitted && !decision) {
            EXPECT_EQ(decision.error().message, "Not allowed to open url " + url);
        }
    }
    // When an application is named, the refusal message adds "with" and its name. Naming one does
    // not stop an admitted URL.
    auto with = plugins::check_open_scope(*authority, ids, "file:///etc/passwd", "org.example.Viewer");
    ASSERT_FALSE(with);
    EXPECT_EQ(with.error().message, "Not allowed to open url file:///etc/passwd with org.example.Viewer");
    EXPECT_TRUE(plugins::check_open_scope(*authority, ids, "mailto:a@b.c", "org.example.Mail"));
    // The opener checks went through the global scope, so its cache is expected to be filled.
    EXPECT_TRUE(authority->global_scope_cache_filled());
}

// A deny glob beats an allow glob that also matches. A non-object entry such as 42 fails the call,
// and the message shows the entry.
TEST(OpenerScope, DenyGlobsWinAndBadEntriesFailTheCall) {
    auto authority = authority_with(
        {}, {.allow = {url_entry("https://*")}, .deny = {url_entry("https://*.internal/*")}}, "opener");
    EXPECT_TRUE(plugins::check_open_scope(*authority, {}, "https://example.com/", std::nullopt));
    EXPECT_FALSE(plugins::check_open_scope(*authority, {}, "https://wiki.internal/page", std::nullopt));

    auto bad = authority_with({}, {.allow = {json(42)}, .deny = {}}, "opener");
    auto decision = plugins::check_open_scope(*bad, {}, "https://example.com/", std::nullopt);
    ASSERT_FALSE(decision);
    EXPECT_EQ(decision.error().message, "invalid opener scope entry: 42");
}

} // namespace

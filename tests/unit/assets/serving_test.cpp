/*
 * Tests serving from an embedded table: mapping request paths to keys, exact lookup, refusing to
 * decode damaged data, building each page's content security policy, and choosing content types.
 * Small constexpr tables hold only keys or only hashes, so routing and policy rules are tested
 * apart from real file bytes. The fixture table supplies real compressed files and hashes where
 * those matter. Most cases are parameterized tables named after the rule they show.
 */
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <vonu/shell/assets/serving.hpp>

#include "fixture_asset_table.hpp"

namespace {

using vonu::shell::assets::content_type_for;
using vonu::shell::assets::EmbeddedAssetTable;
using vonu::shell::assets::EmbeddedFile;
using vonu::shell::assets::HashKind;
using vonu::shell::assets::PageHashes;
using vonu::shell::assets::policy_for;
using vonu::shell::assets::PolicyHash;
using vonu::shell::assets::testing::fixture_asset_table;

// A table of keys only, sorted as the generator sorts them; the bytes play no part in resolving.
constexpr std::array<EmbeddedFile, 5> route_files{{
    {"/about.html", {}, 0},
    {"/assets/app.js", {}, 0},
    {"/docs/index.html", {}, 0},
    {"/index.html", {}, 0},
    {"/logo.png", {}, 0},
}};
// This table has files only, with no shared or page hashes.
constexpr EmbeddedAssetTable route_table{route_files, {}, {}};

struct RouteCase {
    std::string_view path;
    std::string_view served;
};

class RequestPath : public ::testing::TestWithParam<RouteCase> {};

// For "/docs/", no candidate exists: not "/docs/", not "/docs/.html", and not "/docs//index.html".
// It therefore falls back to "/index.html". By contrast, "/docs" finds "/docs/index.html" at the
// third candidate.
TEST_P(RequestPath, ServesTheFirstExistingCandidate) {
    EXPECT_EQ(route_table.resolve_request_path(GetParam().path), std::optional{GetParam().served});
}

INSTANTIATE_TEST_SUITE_P(
    Assets, RequestPath,
    ::testing::Values(
        // The key itself, then key + ".html", then key + "/index.html", then the page.
        RouteCase{"/assets/app.js", "/assets/app.js"}, RouteCase{"/about", "/about.html"},
        RouteCase{"/docs", "/docs/index.html"}, RouteCase{"/docs/", "/index.html"},
        RouteCase{"/index", "/index.html"}, RouteCase{"/", "/index.html"}, RouteCase{"", "/index.html"},
        // Client-side routes and missing files get the page.
        RouteCase{"/chat/4f1c2a", "/index.html"}, RouteCase{"/assets/x.js", "/index.html"},
        // Query and fragment are not part of the key.
        RouteCase{"/about?tab=1#top", "/about.html"}, RouteCase{"/assets/app.js#x", "/assets/app.js"},
        RouteCase{"/logo.png?v=2", "/logo.png"},
        // A missing leading slash is added; percent escapes are decoded, malformed ones kept.
        RouteCase{"assets/app.js", "/assets/app.js"}, RouteCase{"/assets%2Fapp.js", "/assets/app.js"},
        RouteCase{"/logo%2epng", "/logo.png"}, RouteCase{"/logo.png%", "/index.html"},
        RouteCase{"/logo%zzpng", "/index.html"},
        // Keys are exact: no case folding, no dot segments to climb out of anything.
        RouteCase{"/ASSETS/APP.JS", "/index.html"}, RouteCase{"/../assets/app.js", "/index.html"},
        RouteCase{"/%2e%2e/logo.png", "/index.html"}, RouteCase{"/docs/../logo.png", "/index.html"},
        RouteCase{"/logo.png%00", "/index.html"}));

// Without an "/index.html" key there is no page to fall back to, so an unknown path resolves to
// nothing.
TEST(AssetsRequestPathWithoutPage, FindsNothingForAMissingFile) {
    static constexpr std::array<EmbeddedFile, 1> files{{{"/logo.png", {}, 0}}};
    constexpr EmbeddedAssetTable table{files, {}, {}};
    EXPECT_EQ(table.resolve_request_path("/logo.png"), std::optional<std::string_view>{"/logo.png"});
    EXPECT_EQ(table.resolve_request_path("/chat/1"), std::nullopt);
}

// Lookup does no normalizing: a different case, a missing leading slash, a trailing slash or an
// empty key all find nothing.
TEST(AssetsLookup, FindsExactKeysOnly) {
    const EmbeddedAssetTable& table = fixture_asset_table();
    ASSERT_NE(table.find_file("/index.html"), nullptr);
    EXPECT_EQ(table.find_file("/index.html")->key, "/index.html");
    EXPECT_EQ(table.find_file("/Index.html"), nullptr);
    EXPECT_EQ(table.find_file("index.html"), nullptr);
    EXPECT_EQ(table.find_file("/index.html/"), nullptr);
    EXPECT_EQ(table.find_file(""), nullptr);
    EXPECT_EQ(table.read_file("/missing.js"), std::nullopt);
}

// Bytes that do not decode, paired with a claimed size, give no value.
TEST(AssetsLookup, RefusesADamagedStream) {
    constexpr std::array<std::uint8_t, 4> garbage{0xff, 0x00, 0x13, 0x37};
    const std::array<EmbeddedFile, 1> files{{{"/x.bin", garbage, 10}}};
    const EmbeddedAssetTable table{files, {}, {}};
    EXPECT_EQ(table.read_file("/x.bin"), std::nullopt);

    // A real stream whose recorded size is wrong is refused too.
    const auto* png = fixture_asset_table().find_file("/logo.png");
    ASSERT_NE(png, nullptr);
    // The same real stream with its recorded size one byte too small or too large is refused, so
    // the decoded length must equal plain_size exactly.
    for (const std::size_t size : {png->plain_size - 1, png->plain_size + 1}) {
        const std::array<EmbeddedFile, 1> resized{{{"/logo.png", png->data, size}}};
        EXPECT_EQ((EmbeddedAssetTable{resized, {}, {}}.read_file("/logo.png")), std::nullopt) << size;
    }
}

// The shape of the configured policy: eight directives, "; " between them.
constexpr std::string_view configured_policy =
    "default-src 'self' customprotocol: asset:; connect-src 'self' ipc: http://ipc.localhost "
    "https://api.example.test; script-src 'self' 'unsafe-inline' https://js.example.test; style-src 'self' "
    "'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; frame-src "
    "https://frames.example.test; "
    "worker-src 'self' blob:";

// A client route and a missing asset are both served the page. The policy carries the page's
// inline script hash, and reading the served key gives the page's own bytes.
TEST(AssetsPolicy, AClientRouteGetsThePageWithThePolicyAndTheInlineScriptHash) {
    const EmbeddedAssetTable& table = fixture_asset_table();
    for (const std::string_view path : {"/chat/abc", "/assets/x.js"}) {
        SCOPED_TRACE(path);
        const auto served = table.resolve_request_path(path);
        ASSERT_EQ(served, std::optional<std::string_view>{"/index.html"});
        const auto policy = policy_for(configured_policy, table, *served);
        ASSERT_TRUE(policy.has_value());
        EXPECT_NE(policy->find("'sha256-E3kZUpz7uOX0OrCSTmYSKkM1XMnFZdlqlctZ3odwUoA='"), std::string::npos);
        EXPECT_EQ(table.read_file(*served), table.read_file("/index.html"));
    }
}

// The shared script hashes of app.js and chunk.js come first, then the page's inline hash, all
// appended to the end of script-src. Every other directive keeps its text.
TEST(AssetsPolicy, IsTheConfiguredPolicyWithTheHashesAppendedToScriptSrcInOrder) {
    const auto policy = policy_for(configured_policy, fixture_asset_table(), "/index.html");
    EXPECT_EQ(
        policy,
        "default-src 'self' customprotocol: asset:; connect-src 'self' ipc: http://ipc.localhost "
        "https://api.example.test; script-src 'self' 'unsafe-inline' https://js.example.test "
        "'sha256-7wiWJeVXqMxTih+gwEc6GdTg+zFGwA50Yzz1/s9Q9jo=' "
        "'sha256-AW6uFJ5dCXbZ3AsdAIrw1z8WPkjngs3k6SxUGwPATh4=' "
        "'sha256-E3kZUpz7uOX0OrCSTmYSKkM1XMnFZdlqlctZ3odwUoA='; style-src 'self' 'unsafe-inline'; img-src "
        "'self' data: blob:; font-src 'self' data:; frame-src https://frames.example.test; worker-src 'self' "
        "blob:");
}

// Script files, images and keys that only resemble a page key all get no policy.
TEST(AssetsPolicy, OnlyPagesCarryIt) {
    for (const std::string_view key : {"/assets/app.js", "/logo.png", "/index.htm", "/index.html.js"}) {
        EXPECT_EQ(policy_for(configured_policy, fixture_asset_table(), key), std::nullopt) << key;
    }
}

// The shared and page lists each mix a script hash with a style hash, in opposite orders, to show
// that kind, not position, picks the directive.
constexpr std::array<PolicyHash, 2> shared_hashes{{{HashKind::script, "'s1'"}, {HashKind::style, "'c1'"}}};
constexpr std::array<PolicyHash, 2> page_hashes{{{HashKind::style, "'c2'"}, {HashKind::script, "'s2'"}}};
constexpr std::array<PageHashes, 1> pages{{{"/p.html", page_hashes}}};
// The table holds no files at all, yet pages still get policies. So whether a key gets a policy is
// not decided by its presence in files.
constexpr EmbeddedAssetTable hash_table{{}, shared_hashes, pages};

struct PolicyCase {
    std::string_view name;
    std::string_view served;
    std::string_view configured;
    std::string_view expected;
};

class PolicyText : public ::testing::TestWithParam<PolicyCase> {};

// In each directive, shared hashes come before the page's own. Directive names match
// case-insensitively and must match whole, so "script-src-elem" is left alone. Only the first of
// repeated directives is extended. Hashes go after the last source, before any trailing spaces,
// and a directive without sources still gets them. A directive missing from the policy is not
// added, and "/q.html", which has no page entry, gets only the shared hashes.
TEST_P(PolicyText, ExtendsOnlyTheMatchingDirectives) {
    EXPECT_EQ(policy_for(GetParam().configured, hash_table, GetParam().served),
              std::optional<std::string>{GetParam().expected});
}

INSTANTIATE_TEST_SUITE_P(
    Assets, PolicyText,
    ::testing::Values(
        PolicyCase{"both_kinds", "/p.html", "script-src 'self'; style-src 'self'",
                   "script-src 'self' 's1' 's2'; style-src 'self' 'c1' 'c2'"},
        PolicyCase{"style_first", "/p.html", "style-src 'self'; script-src 'self'",
                   "style-src 'self' 'c1' 'c2'; script-src 'self' 's1' 's2'"},
        PolicyCase{"page_without_own_hashes", "/q.html", "script-src 'self'; style-src 'self'",
                   "script-src 'self' 's1'; style-src 'self' 'c1'"},
        PolicyCase{"missing_directive_not_added", "/p.html", "default-src 'self'", "default-src 'self'"},
        PolicyCase{"name_case_insensitive", "/p.html", "Script-Src 'self'", "Script-Src 'self' 's1' 's2'"},
        PolicyCase{"only_first_repeat", "/p.html", "script-src a; script-src b",
                   "script-src a 's1' 's2'; script-src b"},
        PolicyCase{"after_last_source", "/p.html", "script-src 'self'  ;img-src x",
                   "script-src 'self' 's1' 's2'  ;img-src x"},
        PolicyCase{"prefix_is_not_the_name", "/p.html", "script-src-elem 'self'", "script-src-elem 'self'"},
        PolicyCase{"directive_without_sources", "/p.html", "script-src", "script-src 's1' 's2'"},
        PolicyCase{"empty_policy", "/p.html", "", ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct TypeCase {
    std::string_view key;
    std::string_view type;
};

class ContentType : public ::testing::TestWithParam<TypeCase> {};

// The type follows the last extension of the final path segment, in any case. So ".tar.gz" and
// "/dir.js/file" fall back to octet-stream, as do names without an extension and "/". Source maps
// are served as JSON.
TEST_P(ContentType, FollowsTheFileKind) {
    EXPECT_EQ(content_type_for(GetParam().key), GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(
    Assets, ContentType,
    ::testing::Values(
        TypeCase{"/index.html", "text/html"}, TypeCase{"/assets/index-Dk3.js", "text/javascript"},
        TypeCase{"/assets/index.css", "text/css"}, TypeCase{"/favicon.svg", "image/svg+xml"},
        TypeCase{"/favicon.png", "image/png"}, TypeCase{"/favicon.ico", "image/x-icon"},
        TypeCase{"/manifest.json", "application/json"}, TypeCase{"/fonts/a.woff2", "font/woff2"},
        TypeCase{"/assets/index.js.map", "application/json"}, TypeCase{"/robots.txt", "text/plain"},
        TypeCase{"/LOGO.PNG", "image/png"}, TypeCase{"/archive.tar.gz", "application/octet-stream"},
        TypeCase{"/README", "application/octet-stream"}, TypeCase{"/dir.js/file", "application/octet-stream"},
        TypeCase{"/", "application/octet-stream"}));

} // namespace

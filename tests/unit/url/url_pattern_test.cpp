// URL patterns: the HTTP scope defaults and the matching rules the shell relies on.
#include <vonu/url/url_pattern.hpp>

#include <gtest/gtest.h>

#include <string>

namespace vonu::url {
namespace {

// The host wildcard stands for one or more labels, dots included. The host must end in
// ".example.com", so the bare domain, lookalikes and query text are all refused. Host case is
// ignored and http is refused.
TEST(UrlPattern, ScopePatternAdmitsHostsBelowTheDomainOverHttpsOnly) {
    const auto pattern = compile_scope_pattern("https://*.example.com/**");
    ASSERT_TRUE(pattern) << pattern.error().message;
    const struct {
        const char* url;
        bool admitted;
    } cases[] = {
        {"https://api.example.com/x?y#z", true},
        {"https://a.b.example.com/", true},
        {"https://API.Example.COM/deep/path/", true},
        {"http://api.example.com/", false},
        {"https://example.com/", false},
        {"https://evilexample.com/", false},
        {"https://example.com.evil.net/", false},
        {"https://evil.net/?next=.example.com", false},
    };
    for (const auto& c : cases) {
        const auto url = parse(c.url);
        ASSERT_TRUE(url) << c.url;
        // A parsed URL and the raw string must give the same answer.
        EXPECT_EQ(pattern->test(*url), c.admitted) << c.url;
        EXPECT_EQ(pattern->test(std::string_view(c.url)), c.admitted) << c.url;
    }
}

TEST(UrlPattern, ScopeDefaultsFillPathQueryAndFragment) {
    const struct {
        const char* pattern;
        const char* url;
        bool admitted;
    } cases[] = {
        {"https://clerk.*", "https://clerk.vonu.dev/v1/client?x=1#f", true},
        {"https://clerk.*", "https://notclerk.vonu.dev/", false},
        {"https://*.clerk.*", "https://x.clerk.accounts.dev/a", true},
        {"https://*.clerk.*", "https://clerk.accounts.dev/a", false},
        {"https://telemetry.example.net/", "https://telemetry.example.net/any/path?q", true},
        {"https://telemetry.example.net", "https://sub.telemetry.example.net/", false},
        {"https://host.test/api/*", "https://host.test/api/v1?q#h", true},
        {"https://host.test/api/*", "https://host.test/other", false},
        {"https://host.test/p?exact", "https://host.test/p?other", false},
    };
    for (const auto& c : cases) {
        const auto pattern = compile_scope_pattern(c.pattern);
        ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error().message;
        EXPECT_EQ(pattern->test(std::string_view(c.url)), c.admitted) << c.pattern << " on " << c.url;
    }
}

// A pattern without a scheme and one with an unclosed group are both refused.
TEST(UrlPattern, ScopePatternNeedsAnAbsolutePattern) {
    EXPECT_FALSE(compile_scope_pattern("/relative/**"));
    EXPECT_FALSE(compile_scope_pattern("https://(unclosed/"));
}

TEST(UrlPattern, ExecReportsNamedAndWildcardGroups) {
    const auto pattern = UrlPattern::compile("https://:sub.example.com/books/:id/*");
    ASSERT_TRUE(pattern) << pattern.error().message;
    // pattern() gives each component's text as written.
    EXPECT_EQ(pattern->pattern(UrlComponent::hostname), ":sub.example.com");
    EXPECT_EQ(pattern->pattern(UrlComponent::pathname), "/books/:id/*");
    const auto result = pattern->exec("https://shop.example.com/books/42/chapters/3");
    ASSERT_TRUE(result);
    const auto& host = (*result)[UrlComponent::hostname];
    EXPECT_EQ(host.input, "shop.example.com");
    ASSERT_EQ(host.groups.size(), 1U);
    EXPECT_EQ(host.groups[0].first, "sub");
    EXPECT_EQ(host.groups[0].second, "shop");
    const auto& path = (*result)[UrlComponent::pathname];
    ASSERT_EQ(path.groups.size(), 2U);
    EXPECT_EQ(path.groups[0], (std::pair<std::string, std::optional<std::string>>{"id", "42"}));
    // Named groups come back under their names; the unnamed wildcard is reported under "0".
    EXPECT_EQ(path.groups[1], (std::pair<std::string, std::optional<std::string>>{"0", "chapters/3"}));
    // The path has no segment for :id, so exec finds no match.
    EXPECT_FALSE(pattern->exec("https://shop.example.com/books/"));
}

TEST(UrlPattern, OptionalRegexpAndRepeatedParts) {
    const struct {
        const char* pattern;
        const char* url;
        bool matches;
    } cases[] = {
        {"https://example.com/:lang?/docs", "https://example.com/docs", true},
        {"https://example.com/:lang?/docs", "https://example.com/en/docs", true},
        {"https://example.com/items/(\\d+)", "https://example.com/items/123", true},
        {"https://example.com/items/(\\d+)", "https://example.com/items/abc", false},
        {"https://example.com/files/:path+", "https://example.com/files/a/b/c", true},
        {"https://example.com/files/:path+", "https://example.com/files/", false},
        {"https://example.com/{index.html}?", "https://example.com/", true},
        {"https://example.com/{index.html}?", "https://example.com/index.html", true},
    };
    for (const auto& c : cases) {
        const auto pattern = UrlPattern::compile(c.pattern);
        ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error().message;
        EXPECT_EQ(pattern->test(std::string_view(c.url)), c.matches) << c.pattern << " on " << c.url;
    }
}

// Repeated full wildcards next to a repeated named group once made the regular expression
// backtrack for minutes while the protocol was checked for a special scheme.
TEST(UrlPattern, RepeatedWildcardsMatchLikeSingleOnes) {
    // Passing means compile finishes rather than backtracking for minutes.
    ASSERT_TRUE(UrlPattern::compile("**************ZZZ:sZZZZZ****************ZZZZZZZZZh:/x"));
    const auto pattern = UrlPattern::compile("****a:s****b:/x");
    ASSERT_TRUE(pattern) << pattern.error().message;
    // Runs of stars behave like one, and matching still tells a near miss apart.
    EXPECT_TRUE(pattern->test(std::string_view("zazb:/x")));
    EXPECT_FALSE(pattern->test(std::string_view("zazc:/x")));
    const auto path = UrlPattern::compile("https://example.com/:a*/**/**/end");
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_TRUE(path->test(std::string_view("https://example.com/x/y/end")));
    EXPECT_FALSE(path->test(std::string_view("https://example.com/x/y/en")));
    // A repeated segment without prefix took exponential time on inputs it does not match.
    const auto segment = UrlPattern::compile("data\\:f:f*oo*");
    ASSERT_TRUE(segment) << segment.error().message;
    EXPECT_TRUE(segment->test(std::string_view("data:fxyzoo!")));
    // Long inputs that cannot match must be refused, with and without a trailing slash.
    EXPECT_FALSE(segment->test(std::string_view("data:f" + std::string(200, 'x') + "/")));
    EXPECT_FALSE(segment->test(std::string_view("data:f" + std::string(200, 'x'))));
}

// The standard library's regular expression reader overflows on such numbers.
TEST(UrlPattern, HugeRepetitionCountsAndReferencesAreErrors) {
    for (const char* text :
         {"/(a{99999999999999999999})", "/(a{1,55555555555555555555})", "/(a)(\\55555555555555555555)"}) {
        // Each of these must come back as an error from compile, not reach the regular expression
        // reader.
        EXPECT_FALSE(UrlPattern::compile(UrlPatternInit{.pathname = text})) << text;
    }
    // Ordinary repetition counts still compile.
    EXPECT_TRUE(UrlPattern::compile(UrlPatternInit{.pathname = "/(a{2,3})(\\d{12})"}));
}

TEST(UrlPattern, InvalidPatternsAreErrors) {
    // The patterns are refused for a repeated group name, an unclosed group and an unclosed brace,
    // a space in the host, and an unknown escape in a regexp.
    for (const char* p : {"https://example.com/:id/:id", "https://example.com/(", "https://example.com/{a",
                          "https://exa mple.com/", "https://example.com/(\\m)"}) {
        const auto pattern = UrlPattern::compile(p);
        EXPECT_FALSE(pattern) << p;
        // The guard keeps error() from being read if compile unexpectedly succeeds.
        if (!pattern) {
            EXPECT_FALSE(pattern.error().message.empty()) << p;
        }
    }
}

TEST(UrlPattern, IgnoreCaseAppliesToPathQueryAndFragment) {
    const auto pattern =
        UrlPattern::compile("https://example.com/Foo?Bar#Baz", std::nullopt, {.ignore_case = true});
    ASSERT_TRUE(pattern);
    EXPECT_TRUE(pattern->test(std::string_view("https://example.com/fOO?bAR#bAZ")));
    const auto strict = UrlPattern::compile("https://example.com/Foo");
    ASSERT_TRUE(strict);
    // Without ignore_case the path is matched case for case.
    EXPECT_FALSE(strict->test(std::string_view("https://example.com/foo")));
}

TEST(UrlPattern, InitFormWithBaseUrl) {
    UrlPatternInit init;
    init.pathname = "/api/*";
    init.base_url = "https://example.com/app/";
    const auto pattern = UrlPattern::compile(init);
    ASSERT_TRUE(pattern) << pattern.error().message;
    // With only a pathname given, the protocol and hostname are taken from base_url; the protocol
    // has no colon.
    EXPECT_EQ(pattern->pattern(UrlComponent::protocol), "https");
    EXPECT_EQ(pattern->pattern(UrlComponent::hostname), "example.com");
    EXPECT_TRUE(pattern->test(std::string_view("https://example.com/api/x")));
    EXPECT_FALSE(pattern->test(std::string_view("https://other.com/api/x")));
    UrlPatternInit input;
    input.pathname = "/api/y";
    input.base_url = "https://example.com";
    // The input can also be given in init form; its pathname is read against its base_url before
    // matching.
    EXPECT_TRUE(pattern->test(input));
}

} // namespace
} // namespace vonu::url

// Focused behaviour of the URL parser beyond the shared conformance data.
#include <vonu/url/url.hpp>

#include <gtest/gtest.h>

namespace vonu::url {
namespace {

// The base carries userinfo, port, query and fragment. "../d" from /a/b/c climbs from /a/b/ to
// /a/. A lone query replaces the query and drops the fragment, while a lone fragment keeps the
// query. A scheme-relative "//other.net/p" replaces the whole authority, including the userinfo
// and the port.
TEST(UrlParse, RelativeReferenceResolvesAgainstBase) {
    const auto base = parse("https://user:pw@example.com:8443/a/b/c?q#f");
    ASSERT_TRUE(base);
    const struct {
        const char* input;
        const char* href;
    } cases[] = {
        {"../d", "https://user:pw@example.com:8443/a/d"},
        {"?x=1", "https://user:pw@example.com:8443/a/b/c?x=1"},
        {"#top", "https://user:pw@example.com:8443/a/b/c?q#top"},
        {"//other.net/p", "https://other.net/p"},
        {"/root", "https://user:pw@example.com:8443/root"},
    };
    for (const auto& c : cases) {
        // The base is passed by pointer, with &*base taken from the parsed result.
        const auto url = parse(c.input, &*base);
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->href(), c.href) << c.input;
    }
}

// Each input must fail both parse and can_parse, and every failure must carry a non-empty message.
TEST(UrlParse, InvalidInputsAreErrors) {
    for (const char* input :
         {"", "no scheme", "https://", "http://exa mple.com/", "https://[::1/", "http://1.2.3.256/"}) {
        const auto url = parse(input);
        EXPECT_FALSE(url) << input;
        // The message is read only after a failure, so an input that wrongly parses is reported
        // once and does not touch error().
        if (!url) {
            EXPECT_FALSE(url.error().message.empty());
        }
        EXPECT_FALSE(can_parse(input)) << input;
    }
}

// The upper-case scheme is lowered in href and protocol, while the host of this non-special scheme
// keeps its case. Its origin serialises as "null" and its host kind is opaque.
TEST(UrlParse, ComponentsOfADeepLink) {
    const auto url = parse("VONU://Agent/abc?sessionId=a%20b#x");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "vonu://Agent/abc?sessionId=a%20b#x");
    EXPECT_EQ(url->protocol(), "vonu:");
    EXPECT_EQ(url->scheme(), "vonu");
    EXPECT_EQ(url->host(), "Agent");
    EXPECT_EQ(url->pathname(), "/abc");
    EXPECT_EQ(url->search(), "?sessionId=a%20b");
    EXPECT_EQ(url->hash(), "#x");
    EXPECT_EQ(url->origin(), "null");
    EXPECT_EQ(url->host_kind(), HostKind::opaque);
}

// The empty pair between "&&" is dropped, which leaves four pairs. "+" becomes a space and %21
// decodes. "c" without "=" gets an empty value, and the invalid escape "%zz" is kept literally.
TEST(UrlParse, FormUrlencodedQuery) {
    const auto pairs = parse_form_urlencoded("a=1&b=x+y%21&&c&d=%zz");
    ASSERT_EQ(pairs.size(), 4U);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1"}));
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", "x y!"}));
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", ""}));
    EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"d", "%zz"}));
}

// Labels are lowered. The non-ASCII "ß" stays in its label and is encoded, rather than becoming
// "ss". A "%" in the input or empty input gives no value.
TEST(UrlParse, DomainToAscii) {
    EXPECT_EQ(domain_to_ascii("Faß.ExAmPle").value_or(""), "xn--fa-hia.example");
    EXPECT_EQ(domain_to_ascii("EXAMPLE.com").value_or(""), "example.com");
    EXPECT_FALSE(domain_to_ascii("a%b.com"));
    EXPECT_FALSE(domain_to_ascii(""));
}

} // namespace
} // namespace vonu::url

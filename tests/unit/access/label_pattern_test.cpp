/*
 * Checks how a label pattern is parsed and matched against labels, and how a grant context decides
 * whether it applies to a local or a remote call. A pattern must match the whole label,
 * case-sensitively. '*' stands for any run of characters, including none; every other character,
 * '?' included, matches only itself. An empty pattern is refused both by LabelPattern::parse and
 * by GrantContext::remote.
 */
#include <gtest/gtest.h>

#include "vonu/shell/access/grants.hpp"
#include "vonu/shell/access/label_pattern.hpp"

namespace {

using namespace vonu::shell::access;

TEST(AccessLabelPattern, MatchesWholeLabelsCaseSensitively) {
    struct Case {
        const char* pattern;
        const char* label;
        bool matches;
    };
    const Case cases[] = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "main2", false},
        {"main", "mai", false},
        {"main", "", false},
        {"main", "xmain", false},
        {"popout-*", "popout-", true},
        {"popout-*", "popout-chat", true},
        {"popout-*", "popout-a-b-c", true},
        {"popout-*", "Popout-chat", false},
        {"popout-*", "popout", false},
        {"popout-*", "xpopout-chat", false},
        {"*", "", true},
        {"*", "anything at all", true},
        {"**", "", true},
        {"*-x", "a-x", true},
        {"*-x", "-x", true},
        {"*-x", "a-x-y", false},
        {"a*b*c", "abc", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "abcbc", true},
        {"a*b*c", "acb", false},
        {"a*a", "a", false},
        {"a*a", "aa", true},
        {"https://*", "https://x.test/a/b", true},
        {"?", "a", false},
        {"?", "?", true},
    };
    // Each case also checks that text() returns the pattern exactly as written. "a*b*c" matches
    // "abcbc" with the first '*' empty and the second taking "cb". "a*a" rejects "a" because its
    // two literal a's cannot share one character.
    for (const auto& c : cases) {
        const auto pattern = LabelPattern::parse(c.pattern);
        ASSERT_TRUE(pattern.has_value()) << c.pattern;
        EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " ~ " << c.label;
        EXPECT_EQ(pattern->text(), c.pattern);
    }
}

TEST(AccessLabelPattern, EmptyPatternIsRefused) {
    EXPECT_FALSE(LabelPattern::parse("").has_value());
    EXPECT_FALSE(GrantContext::remote("").has_value());
}

TEST(AccessLabelPattern, EqualityFollowsTheText) {
    EXPECT_EQ(*LabelPattern::parse("main"), *LabelPattern::parse("main"));
    // Patterns compare by text, so "main" and "main*" differ even though both match the label
    // "main".
    EXPECT_FALSE(*LabelPattern::parse("main") == *LabelPattern::parse("main*"));
}

TEST(AccessLabelPattern, GrantContextsMatchTheirKindOfCall) {
    const GrantContext local = GrantContext::local();
    const GrantContext remote = *GrantContext::remote("https://*.example.test/*");
    EXPECT_TRUE(local.matches(CallOrigin::local()));
    EXPECT_FALSE(local.matches(CallOrigin::remote("https://a.example.test/x")));
    EXPECT_FALSE(remote.matches(CallOrigin::local()));
    EXPECT_TRUE(remote.matches(CallOrigin::remote("https://a.example.test/x")));
    EXPECT_FALSE(remote.matches(CallOrigin::remote("http://a.example.test/x")));
    EXPECT_FALSE(local == remote);
}

} // namespace

/*
 * Exercises vonu::semver::parse on three fronts: a full version whose fields and to_string round
 * trip are checked, a list of malformed strings that must all fail, and a chain of versions whose
 * comparison operators must follow semantic-version precedence.
 */
#include <gtest/gtest.h>

#include "vonu/semver/semver.hpp"

namespace {

using vonu::semver::parse;

TEST(ConfigSemver, ParsesAllParts) {
    auto version = parse("1.22.333-alpha.1+build.7");
    ASSERT_TRUE(version) << version.error().message;
    EXPECT_EQ(version->major, 1u);
    EXPECT_EQ(version->minor, 22u);
    EXPECT_EQ(version->patch, 333u);
    EXPECT_EQ(version->pre, (std::vector<std::string>{"alpha", "1"}));
    EXPECT_EQ(version->build, (std::vector<std::string>{"build", "7"}));
    EXPECT_EQ(version->to_string(), "1.22.333-alpha.1+build.7");
}

TEST(ConfigSemver, RejectsMalformedText) {
    // Covers missing or extra core parts, leading zeros, empty pre-release or build sections, an
    // empty dot-separated identifier, a prefix, a non-numeric part, trailing whitespace and a
    // number too large for the field.
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-a..b", "1.2.3+", "v1.2.3",
                             "1.2.x", "1.2.3-01", "1.2.3 ", "99999999999999999999.0.0"}) {
        EXPECT_FALSE(parse(text)) << text;
    }
}

TEST(ConfigSemver, OrdersByPrecedence) {
    // Each version is lower than the next.
    const char* ordered[] = {"0.0.1-alpha", "0.0.1-alpha.1", "0.0.1-alpha.beta", "0.0.1-beta",
                             "0.0.1-beta.2", "0.0.1-beta.11", "0.0.1-rc.1",      "0.0.1",
                             "0.0.2",       "0.1.0",         "1.0.0",            "10.0.0"};
    // Only neighbouring pairs are compared. For example, beta.2 sorts below beta.11 because
    // numeric identifiers compare as numbers, and rc.1 sorts below the plain 0.0.1 because a
    // pre-release is lower than its release.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto lower = parse(ordered[i]);
        auto higher = parse(ordered[i + 1]);
        ASSERT_TRUE(lower && higher);
        EXPECT_LT(*lower, *higher) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(*higher, *lower);
    }
    EXPECT_EQ(*parse("0.0.1"), *parse("0.0.1"));
}

} // namespace

/*
 * Tests parse_rfc3339 on texts it must accept, comparing every field of the DateTime it returns.
 * It is also given texts it must reject, and each error is compared word for word, naming the part
 * that failed and, for separators, the zero-based index where one was expected.
 */
#include "vonu/updater/rfc3339.hpp"

#include <gtest/gtest.h>

namespace vonu::updater {
namespace {

// As the cases show, the DateTime fields run year, month, day, hour, minute, second, nanoseconds,
// then offset in minutes. For example +05:30 becomes 5*60+30 = 330 and -08:00 becomes -480.
struct DateCase {
    std::string text;
    DateTime expected;
};

TEST(UpdaterRfc3339, ReadsValidDateTimes) {
    // Lower-case t and z are accepted and second 60 is allowed. A fraction gives nanoseconds with
    // digits past the ninth dropped (.1234567891234 gives 123456789, .5 gives 500000000), and
    // -00:00 gives offset 0.
    const std::vector<DateCase> cases = {
        {"2024-05-01T12:30:45Z", {2024, 5, 1, 12, 30, 45, 0, 0}},
        {"2024-05-01t12:30:45z", {2024, 5, 1, 12, 30, 45, 0, 0}},
        {"2024-02-29T23:59:60+05:30", {2024, 2, 29, 23, 59, 60, 0, 330}},
        {"2000-02-29T00:00:00.123456789-08:00", {2000, 2, 29, 0, 0, 0, 123'456'789, -480}},
        {"1999-12-31T00:00:00.1234567891234Z", {1999, 12, 31, 0, 0, 0, 123'456'789, 0}},
        {"2024-01-01T00:00:00.5-00:00", {2024, 1, 1, 0, 0, 0, 500'000'000, 0}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_rfc3339(c.text);
        // ASSERT stops the case before *parsed would be read on a failed parse.
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

TEST(UpdaterRfc3339, NamesTheWrongPart) {
    // Positions are zero-based: in "2024/05/01..." the '/' is at index 4, and the 'T' belongs at
    // 10. February 29 fails in 2023 and 1900 but passes in 2000 and 2024, and a one-digit month is
    // a parse error rather than a range error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "the 'year' component could not be parsed"},
        {"24-05-01T00:00:00Z", "the 'year' component could not be parsed"},
        {"2024/05/01T00:00:00Z", "expected '-' at position 4"},
        {"2024-13-01T00:00:00Z", "the 'month' component is out of range"},
        {"2024-00-01T00:00:00Z", "the 'month' component is out of range"},
        {"2024-5-01T00:00:00Z", "the 'month' component could not be parsed"},
        {"2023-02-29T00:00:00Z", "the 'day' component is out of range"},
        {"1900-02-29T00:00:00Z", "the 'day' component is out of range"},
        {"2024-04-31T00:00:00Z", "the 'day' component is out of range"},
        {"2024-05-01", "expected 'T' at position 10"},
        {"2024-05-01 12:00:00Z", "expected 'T' at position 10"},
        {"2024-05-01T24:00:00Z", "the 'hour' component is out of range"},
        {"2024-05-01T12:60:00Z", "the 'minute' component is out of range"},
        {"2024-05-01T12:00:61Z", "the 'second' component is out of range"},
        {"2024-05-01T12:00Z", "expected ':' at position 16"},
        {"2024-05-01T12:00:00.Z", "the 'subsecond' component could not be parsed"},
        {"2024-05-01T12:00:00", "the 'offset' component could not be parsed"},
        {"2024-05-01T12:00:00+0100", "expected ':' at position 22"},
        {"2024-05-01T12:00:00+24:00", "the 'offset hour' component is out of range"},
        {"2024-05-01T12:00:00+01:60", "the 'offset minute' component is out of range"},
        {"2024-05-01T12:00:00ZZ", "unexpected trailing characters at position 20"},
    };
    for (const auto& [text, message] : cases) {
        const auto parsed = parse_rfc3339(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error(), message) << text;
    }
}

} // namespace
} // namespace vonu::updater

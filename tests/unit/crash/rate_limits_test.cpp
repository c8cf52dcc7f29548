/*
 * Tests RateLimits, which update() fills from a response's status, its rate-limit header and its
 * Retry-After value, and which is_limited() then queries per category at a given steady-clock
 * time. The tests also cover how item types map to categories, how HTTP dates are parsed, and how
 * limits survive a restart through to_text and from_text, which take both a steady and a
 * wall-clock "now".
 */
#include "rate_limits.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using vonu::crash::RateLimits;

// Every case is checked 30 s after the update, so a limit shorter than 30 s must already be over.
// With a 429 and no header, the default wait is 60 s. An empty category list applies to every
// category. When both are present, the header's 120 s wins over Retry-After's 5 s. An unreadable
// entry is skipped without spoiling its neighbours, and a fractional 45.5 s is accepted.
TEST(CrashRateLimits, FollowsTheLimitsTheEndpointAnnounces) {
    const auto now = RateLimits::Clock::now();
    struct Case {
        const char* what;
        long status;
        std::optional<std::string> rate_limits;
        std::optional<std::string> retry_after;
        std::vector<std::pair<std::string, bool>> limited_at_30s;
    };
    const Case cases[] = {
        {"success", 200, std::nullopt, std::nullopt, {{"error", false}, {"session", false}}},
        {"429 with seconds", 429, std::nullopt, "60", {{"error", true}, {"session", true}}},
        {"429 too short", 429, std::nullopt, "10", {{"error", false}}},
        {"429 without a header waits a minute", 429, std::nullopt, std::nullopt, {{"error", true}}},
        {"per category",
         200,
         "60:error;transaction:organization, 10:session:project",
         std::nullopt,
         {{"error", true}, {"transaction", true}, {"session", false}, {"attachment", false}}},
        {"every category", 429, "120::organization", "5", {{"error", true}, {"session", true}}},
        {"unreadable entries are skipped",
         200,
         "soon:error, 45.5:session",
         std::nullopt,
         {{"error", false}, {"session", true}}},
    };
    for (const auto& c : cases) {
        // Labels each failure with its case name; the inner stream adds the category.
        SCOPED_TRACE(c.what);
        RateLimits limits;
        limits.update(c.status, c.rate_limits, c.retry_after, now);
        for (const auto& [category, limited] : c.limited_at_30s) {
            EXPECT_EQ(limits.is_limited(category, now + 30s), limited) << category;
        }
    }
}

// Both the singular and plural session item types share one category, while "event" counts as
// "error".
TEST(CrashRateLimits, ItemTypesMapToCategories) {
    EXPECT_EQ(vonu::crash::category_of("event"), "error");
    EXPECT_EQ(vonu::crash::category_of("session"), "session");
    EXPECT_EQ(vonu::crash::category_of("sessions"), "session");
    EXPECT_EQ(vonu::crash::category_of("attachment"), "attachment");
}

// Covers the three accepted date forms: the usual one, the form with a full weekday and a
// two-digit year, and the form with a space-padded day and the year last. Out-of-range days and
// hours, unknown months and a missing time must all be rejected.
TEST(CrashRateLimits, RetryAfterMayBeAnHttpDateInAnyOfItsThreeForms) {
    using namespace std::chrono;
    const auto expected = sys_days{1994y / November / 6} + 8h + 49min + 37s;
    for (const char* text :
         {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
        SCOPED_TRACE(text);
        const auto parsed = vonu::crash::parse_http_date(text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, expected);
    }
    for (const char* bad : {"", "tomorrow", "Sun, 06 Nov 1994", "Sun, 32 Nov 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 25:00:00 GMT", "Sun, 06 Foo 1994 08:49:37 GMT"}) {
        EXPECT_FALSE(vonu::crash::parse_http_date(bad).has_value()) << bad;
    }

    // The wait is the date minus wall_now, here 90 s. So the limit holds at 80 s, when a 60 s
    // default would already have ended, and is over at 100 s.
    const auto now = RateLimits::Clock::now();
    const auto wall_now = expected - 90s;
    RateLimits limits;
    limits.update(429, std::nullopt, "Sun, 06 Nov 1994 08:49:37 GMT", now, wall_now);
    EXPECT_TRUE(limits.is_limited("error", now + 80s));
    EXPECT_FALSE(limits.is_limited("error", now + 100s)) << "the date, not the 60-second default";

    // A date already passed gives no wait at all; it does not fall back to the 60 s default.
    RateLimits past;
    past.update(429, std::nullopt, "Sun, 06 Nov 1994 08:49:37 GMT", now, expected + 1h);
    EXPECT_FALSE(past.is_limited("error", now + 1s)) << "a date gone by asks for no wait";
}

// Limits are saved as wall-clock end times. The restore therefore follows the two wall-clock
// minutes, not the five steady-clock hours. Error: 600 s minus 120 s leaves 8 min, so it is
// limited at 7 min but not at 9. Session: its own 5 s limit has ended, but the 300 s all-category
// limit leaves 3 min, so it is limited at 2 min but not at 4.
TEST(CrashRateLimits, RunningLimitsSurviveAsTextAndEndedOnesDoNot) {
    const auto now = RateLimits::Clock::now();
    const auto wall_now = std::chrono::system_clock::now();
    RateLimits limits;
    limits.update(200, "600:error:organization, 5:session:project, 300::organization", std::nullopt, now);
    const std::string text = limits.to_text(now, wall_now);

    // A later process, two minutes on.
    const auto later = now + std::chrono::hours(5);
    const auto restored = RateLimits::from_text(text, later, wall_now + std::chrono::minutes(2));
    EXPECT_TRUE(restored.is_limited("error", later + std::chrono::minutes(7)));
    EXPECT_FALSE(restored.is_limited("error", later + std::chrono::minutes(9)));
    EXPECT_TRUE(restored.is_limited("session", later + std::chrono::minutes(2))) << "every category, 300 s";
    EXPECT_FALSE(restored.is_limited("session", later + std::chrono::minutes(4)));

    // After an hour every limit has ended, nothing is restored and nothing is written back.
    // Malformed lines are ignored instead of failing the parse.
    const auto much_later = RateLimits::from_text(text, later, wall_now + std::chrono::hours(1));
    EXPECT_FALSE(much_later.is_limited("error", later));
    EXPECT_EQ(much_later.to_text(later, wall_now + std::chrono::hours(1)), "");
    EXPECT_FALSE(RateLimits::from_text("garbage\nerror soon\n* \n", now, wall_now).is_limited("error", now));
}

} // namespace

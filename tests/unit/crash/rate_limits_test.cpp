#include "rate_limits.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using vonu::crash::RateLimits;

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
        SCOPED_TRACE(c.what);
        RateLimits limits;
        limits.update(c.status, c.rate_limits, c.retry_after, now);
        for (const auto& [category, limited] : c.limited_at_30s) {
            EXPECT_EQ(limits.is_limited(category, now + 30s), limited) << category;
        }
    }
}

TEST(CrashRateLimits, ItemTypesMapToCategories) {
    EXPECT_EQ(vonu::crash::category_of("event"), "error");
    EXPECT_EQ(vonu::crash::category_of("session"), "session");
    EXPECT_EQ(vonu::crash::category_of("sessions"), "session");
    EXPECT_EQ(vonu::crash::category_of("attachment"), "attachment");
}

} // namespace

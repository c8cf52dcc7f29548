// Limits the ingest endpoint asks for: nothing of a limited category is sent until its time is up.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vonu::crash {

// The file in the crash directory that keeps running limits for later processes.
inline constexpr std::string_view rate_limits_file_name = "rate-limits";

class RateLimits {
public:
    using Clock = std::chrono::steady_clock;
    using WallClock = std::chrono::system_clock;

    // Takes the limits of one response: "X-Sentry-Rate-Limits" when present, else "Retry-After" of a
    // 429, in seconds or as an HTTP date (60 seconds when it is missing or unreadable). `wall_now`
    // is the same moment as `now` on the calendar, for dates.
    void update(long status, const std::optional<std::string>& rate_limits,
                const std::optional<std::string>& retry_after, Clock::time_point now,
                WallClock::time_point wall_now = WallClock::now());
    bool is_limited(std::string_view category, Clock::time_point now) const;

    // The limits still running at `now`, one "<category or *> <end in Unix seconds>" line each, so
    // that a later process can honour them (wall-clock time, as monotonic time ends with us).
    std::string to_text(Clock::time_point now, WallClock::time_point wall_now) const;
    // Limits written by to_text; lines that do not parse and limits that have ended are skipped.
    static RateLimits from_text(std::string_view text, Clock::time_point now, WallClock::time_point wall_now);

private:
    void limit(const std::string& category, Clock::time_point until);

    // "" stands for every category.
    std::map<std::string, Clock::time_point, std::less<>> m_until;
};

// An HTTP date in any of the three forms HTTP allows ("Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994").
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

// The rate-limit category of an envelope item type.
std::string_view category_of(std::string_view item_type) noexcept;

} // namespace vonu::crash

// Limits the ingest endpoint asks for: nothing of a limited category is sent until its time is up.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vonu::crash {

class RateLimits {
public:
    using Clock = std::chrono::steady_clock;

    // Takes the limits of one response: "X-Sentry-Rate-Limits" when present, else "Retry-After" of a
    // 429 (60 seconds when that is missing or unreadable).
    void update(long status, const std::optional<std::string>& rate_limits,
                const std::optional<std::string>& retry_after, Clock::time_point now);
    bool is_limited(std::string_view category, Clock::time_point now) const;

private:
    void limit(const std::string& category, Clock::time_point until);

    // "" stands for every category.
    std::map<std::string, Clock::time_point, std::less<>> m_until;
};

// The rate-limit category of an envelope item type.
std::string_view category_of(std::string_view item_type) noexcept;

} // namespace vonu::crash

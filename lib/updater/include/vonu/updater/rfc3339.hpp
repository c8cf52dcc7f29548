// RFC 3339 date-times ("2024-05-01T12:30:00Z", "2024-05-01t12:30:00.25+02:00").
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vonu::updater {

struct DateTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    // 60 only for a leap second.
    int second = 0;
    std::uint32_t nanosecond = 0;
    // Offset from UTC in minutes; 0 for "Z".
    int offset_minutes = 0;

    friend bool operator==(const DateTime&, const DateTime&) = default;
};

// On failure the error text says which part of the date-time is wrong.
std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);

} // namespace vonu::updater

/*
 * Parses an RFC 3339 timestamp such as 2024-02-29T12:30:00.5+05:30 into a DateTime, using a
 * forward-only Cursor. Each field's range is checked as soon as it is read, and the error message
 * names the first component or separator that fails. Fields must come in a fixed order: date, T,
 * time, an optional fraction, then the offset. Nothing may follow the offset.
 */
#include "vonu/updater/rfc3339.hpp"

#include <optional>

namespace vonu::updater {

namespace {

// Reads the text left to right; m_pos never passes m_text.size(), and a failed digits or take
// leaves it where it was.
class Cursor {
public:
    explicit Cursor(std::string_view text) : m_text(text) {}

    bool at_end() const { return m_pos == m_text.size(); }
    std::size_t position() const { return m_pos; }

    // Exactly `count` ASCII digits.
    std::optional<int> digits(std::size_t count) {
        // Fewer than count characters left fails without reading; since m_pos never exceeds the
        // size, the subtraction cannot wrap.
        if (m_text.size() - m_pos < count) {
            return std::nullopt;
        }
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = m_text[m_pos + i];
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        // The position moves only once all count characters are digits, so a failed read consumes
        // nothing.
        m_pos += count;
        return value;
    }

    bool take(char expected) {
        if (!at_end() && m_text[m_pos] == expected) {
            ++m_pos;
            return true;
        }
        return false;
    }

    bool take_either(char a, char b) { return take(a) || take(b); }

    bool peek_digit() const { return !at_end() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9'; }

    // Callers check peek_digit first; next itself does no bounds check.
    char next() { return m_text[m_pos++]; }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

bool is_leap_year(int year) {
    // Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must already be in 1..12 because it indexes the table; February of a leap year gives
    // 29.
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

std::string component_error(std::string_view component, std::string_view problem) {
    return "the '" + std::string(component) + "' component " + std::string(problem);
}

std::string unparsable(std::string_view component) {
    return component_error(component, "could not be parsed");
}
std::string out_of_range(std::string_view component) {
    return component_error(component, "is out of range");
}

std::string expected_separator(char separator, std::size_t position) {
    return std::string("expected '") + separator + "' at position " + std::to_string(position);
}

} // namespace

std::expected<DateTime, std::string> parse_rfc3339(std::string_view text) {
    Cursor in(text);
    DateTime dt;

    // The year is exactly four digits, so 0000 to 9999; a sign or a fifth digit breaks the parse
    // at the next separator.
    const auto year = in.digits(4);
    if (!year) {
        return std::unexpected(unparsable("year"));
    }
    dt.year = *year;
    if (!in.take('-')) {
        return std::unexpected(expected_separator('-', in.position()));
    }
    const auto month = in.digits(2);
    if (!month) {
        return std::unexpected(unparsable("month"));
    }
    if (*month < 1 || *month > 12) {
        return std::unexpected(out_of_range("month"));
    }
    dt.month = *month;
    if (!in.take('-')) {
        return std::unexpected(expected_separator('-', in.position()));
    }
    const auto day = in.digits(2);
    if (!day) {
        return std::unexpected(unparsable("day"));
    }
    // The day limit depends on the year and month just read: 2023-02-29 is out of range, while
    // 2024-02-29 is accepted.
    if (*day < 1 || *day > days_in_month(dt.year, dt.month)) {
        return std::unexpected(out_of_range("day"));
    }
    dt.day = *day;

    // Only T or t may separate date and time.
    if (!in.take_either('T', 't')) {
        return std::unexpected(expected_separator('T', in.position()));
    }

    const auto hour = in.digits(2);
    if (!hour) {
        return std::unexpected(unparsable("hour"));
    }
    if (*hour > 23) {
        return std::unexpected(out_of_range("hour"));
    }
    dt.hour = *hour;
    if (!in.take(':')) {
        return std::unexpected(expected_separator(':', in.position()));
    }
    const auto minute = in.digits(2);
    if (!minute) {
        return std::unexpected(unparsable("minute"));
    }
    if (*minute > 59) {
        return std::unexpected(out_of_range("minute"));
    }
    dt.minute = *minute;
    if (!in.take(':')) {
        return std::unexpected(expected_separator(':', in.position()));
    }
    const auto second = in.digits(2);
    if (!second) {
        return std::unexpected(unparsable("second"));
    }
    // 60 is allowed so that a leap second parses.
    if (*second > 60) {
        return std::unexpected(out_of_range("second"));
    }
    dt.second = *second;

    if (in.take('.')) {
        if (!in.peek_digit()) {
            return std::unexpected(unparsable("subsecond"));
        }
        // Digits beyond nanoseconds are accepted and dropped.
        std::uint32_t scale = 100'000'000;
        while (in.peek_digit()) {
            const auto digit = static_cast<std::uint32_t>(in.next() - '0');
            // scale is the nanosecond weight of the current digit: .5 gives 500000000 and .123
            // gives 123000000; after the ninth digit scale reaches 0, so further digits add
            // nothing.
            dt.nanosecond += digit * scale;
            scale /= 10;
        }
    }

    // Z or z means UTC; otherwise a numeric offset is required.
    if (in.take_either('Z', 'z')) {
        dt.offset_minutes = 0;
    } else if (in.take('+') || in.take('-')) {
        // take has just consumed the sign, so the character before the cursor tells which one it
        // was; -05:30 gives -330 minutes and +05:30 gives 330.
        const bool negative = text[in.position() - 1] == '-';
        const auto offset_hour = in.digits(2);
        if (!offset_hour) {
            return std::unexpected(unparsable("offset hour"));
        }
        if (*offset_hour > 23) {
            return std::unexpected(out_of_range("offset hour"));
        }
        if (!in.take(':')) {
            return std::unexpected(expected_separator(':', in.position()));
        }
        const auto offset_minute = in.digits(2);
        if (!offset_minute) {
            return std::unexpected(unparsable("offset minute"));
        }
        if (*offset_minute > 59) {
            return std::unexpected(out_of_range("offset minute"));
        }
        const int offset = *offset_hour * 60 + *offset_minute;
        dt.offset_minutes = negative ? -offset : offset;
    } else {
        return std::unexpected(unparsable("offset"));
    }

    // Anything left after the offset is rejected with its position.
    if (!in.at_end()) {
        return std::unexpected("unexpected trailing characters at position " + std::to_string(in.position()));
    }
    return dt;
}

} // namespace vonu::updater

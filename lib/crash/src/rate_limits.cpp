/*
 * Turns the rate-limit headers of ingest responses into a deadline per category and answers
 * whether a category is still limited. It also writes running limits as text and reads them back,
 * so a later process can honour them. Deadlines live on the steady clock. Wall-clock time is used
 * only to read HTTP dates and to convert to and from Unix seconds in to_text and from_text. Every
 * write goes through limit(), which only ever extends a deadline. parse_http_date and category_of
 * serve the header handling and the envelope code.
 */
#include "rate_limits.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>

namespace vonu::crash {
namespace {

// A trailing '\r' is stripped too, so a header value that still ends in CRLF parses.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

std::optional<long long> parse_seconds(std::string_view text) {
    text = trim(text);
    // Fractions are allowed; whole seconds are precise enough.
    text = text.substr(0, text.find('.'));
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Rejects empty text, non-digits, trailing characters, values beyond long long (from_chars
    // reports an error) and negatives such as "-5".
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

std::optional<int> parse_int(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Unlike parse_seconds, this neither trims nor rejects negatives; the callers check ranges
    // themselves.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// "hh:mm:ss" as seconds since midnight.
std::optional<int> parse_time_of_day(std::string_view text) {
    // Fixed width, so "8:49:37" without its leading zero is rejected.
    if (text.size() != 8 || text[2] != ':' || text[5] != ':') {
        return std::nullopt;
    }
    const auto hours = parse_int(text.substr(0, 2));
    const auto minutes = parse_int(text.substr(3, 2));
    const auto seconds = parse_int(text.substr(6, 2));
    // Seconds up to 60 admit a leap second. For example "08:49:37" gives 8*3600 + 49*60 + 37 =
    // 31777.
    if (!hours || !minutes || !seconds || *hours > 23 || *minutes > 59 || *seconds > 60) {
        return std::nullopt;
    }
    return *hours * 3600 + *minutes * 60 + *seconds;
}

} // namespace

// Splits the text on spaces, commas and hyphens and classifies each token wherever it stands. A
// token with ':' is the time, a month abbreviation is the month, the first number is the day and
// the second is the year. Other tokens, such as the weekday and "GMT", are ignored.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
    static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The three forms share their parts and differ in order and separators: a weekday, the day of
    // the month, the month's name, the year (two digits in the old form) and the time of day.
    std::optional<int> month;
    std::optional<int> day;
    std::optional<int> year;
    std::optional<int> time_of_day;
    std::size_t numbers = 0;
    while (!text.empty()) {
        const auto end = text.find_first_of(" ,-");
        const std::string_view token = text.substr(0, end);
        // Runs of separators such as ", " leave empty tokens, which the next check skips.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (token.empty()) {
            continue;
        }
        if (token.find(':') != std::string_view::npos) {
            time_of_day = parse_time_of_day(token);
            if (!time_of_day) {
                return std::nullopt;
            }
        } else if (const auto found = std::find(months.begin(), months.end(), token); found != months.end()) {
            month = static_cast<int>(found - months.begin());
        } else if (const auto number = parse_int(token)) {
            // The day comes before the year in every form.
            (numbers++ == 0 ? day : year) = *number;
            // Two-digit years pivot at 70, so "94" becomes 1994 and "05" becomes 2005. A second
            // number of any width other than 2 or 4 rejects the date. A third number overwrites
            // the year, but the numbers != 2 check below rejects it.
            if (numbers == 2 && token.size() == 2) {
                *year += *year < 70 ? 2000 : 1900;
            } else if (numbers == 2 && token.size() != 4) {
                return std::nullopt;
            }
        }
    }
    if (!month || !day || !year || !time_of_day || numbers != 2 || *day < 1 || *day > 31) {
        return std::nullopt;
    }
    std::tm parts{};
    parts.tm_year = *year - 1900;
    parts.tm_mon = *month;
    parts.tm_mday = *day;
    // timegm reads the fields as UTC, unlike mktime; it returns -1 on failure.
    const std::time_t midnight = ::timegm(&parts);
    if (midnight == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    // For example, "Sun, 06 Nov 1994 08:49:37 GMT" gives midnight UTC of 6 Nov 1994 plus 31777
    // seconds.
    return std::chrono::system_clock::from_time_t(midnight) + std::chrono::seconds(*time_of_day);
}

// Item types not named here are their own category, so "attachment" stays "attachment".
std::string_view category_of(std::string_view item_type) noexcept {
    if (item_type == "event") {
        return "error";
    }
    if (item_type == "session" || item_type == "sessions") {
        return "session";
    }
    if (item_type == "client_report") {
        return "internal";
    }
    return item_type;
}

// Keeps the later of the two deadlines. operator[] first creates a new entry at the clock's epoch,
// so the first call for a category always takes `until`.
void RateLimits::limit(const std::string& category, Clock::time_point until) {
    auto& current = m_until[category];
    current = std::max(current, until);
}

void RateLimits::update(long status, const std::optional<std::string>& rate_limits,
                        const std::optional<std::string>& retry_after, Clock::time_point now,
                        WallClock::time_point wall_now) {
    // When the rate-limit header is present, it alone decides, even on a 429; Retry-After is then
    // ignored.
    if (rate_limits) {
        // Comma-separated "<seconds>:<categories>:<scope>[:...]", categories separated by ';'.
        std::string_view rest = *rate_limits;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const std::string_view entry = trim(rest.substr(0, comma));
            rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
            const auto colon = entry.find(':');
            // For example, "60:error;transaction:key" gives 60 seconds for "error" and
            // "transaction". An entry whose seconds do not parse is dropped whole.
            const auto seconds = parse_seconds(entry.substr(0, colon));
            if (!seconds) {
                continue;
            }
            const auto until = now + std::chrono::seconds(*seconds);
            std::string_view categories =
                colon == std::string_view::npos ? std::string_view{} : entry.substr(colon + 1);
            // Only the second field lists categories; the scope and any later fields are ignored.
            categories = categories.substr(0, categories.find(':'));
            // Empty categories, as in "120::organization" or a bare "120", limit every category
            // through the "" key.
            if (trim(categories).empty()) {
                limit("", until);
                continue;
            }
            while (!categories.empty()) {
                const auto semicolon = categories.find(';');
                const std::string_view category = trim(categories.substr(0, semicolon));
                categories.remove_prefix(semicolon == std::string_view::npos ? categories.size()
                                                                             : semicolon + 1);
                if (!category.empty()) {
                    limit(std::string(category), until);
                }
            }
        }
        return;
    }
    if (status == 429) {
        // Retry-After is read first as whole seconds, then as an HTTP date. A date already past
        // gives 0, so the limit ends at once.
        auto seconds = retry_after ? parse_seconds(*retry_after) : std::nullopt;
        if (!seconds && retry_after) {
            if (const auto date = parse_http_date(*retry_after)) {
                seconds = std::max<long long>(
                    0, std::chrono::duration_cast<std::chrono::seconds>(*date - wall_now).count());
            }
        }
        // A 429 with no readable Retry-After limits everything for 60 seconds. Any other status
        // without the rate-limit header changes nothing.
        limit("", now + std::chrono::seconds(seconds.value_or(60)));
    }
}

bool RateLimits::is_limited(std::string_view category, Clock::time_point now) const {
    // Checks the global "" entry, then the category's own entry; either one still running is
    // enough. A deadline equal to `now` counts as ended.
    for (const std::string_view key : {std::string_view{}, category}) {
        const auto found = m_until.find(key);
        if (found != m_until.end() && found->second > now) {
            return true;
        }
    }
    return false;
}

std::string RateLimits::to_text(Clock::time_point now, WallClock::time_point wall_now) const {
    std::string text;
    for (const auto& [category, until] : m_until) {
        if (until <= now) {
            continue;
        }
        // Rounds the time left up, so the saved limit is never shorter. For example, 12.3 s left
        // at wall time 1000.0 is written as 1013.
        const auto end = wall_now + std::chrono::ceil<std::chrono::seconds>(until - now);
        // "" is written as "*" because a line starting with a space is skipped by from_text.
        text += category.empty() ? "*" : category;
        text += ' ';
        text +=
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(end.time_since_epoch()).count());
        text += '\n';
    }
    return text;
}

RateLimits RateLimits::from_text(std::string_view text, Clock::time_point now,
                                 WallClock::time_point wall_now) {
    RateLimits limits;
    // Truncated to whole seconds, matching the whole seconds that to_text writes.
    const long long wall_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(wall_now.time_since_epoch()).count();
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const auto space = line.find(' ');
        // A line without a space, or with an empty category, is skipped.
        if (space == std::string_view::npos || space == 0) {
            continue;
        }
        const auto until = parse_seconds(line.substr(space + 1));
        // An end at or before the current wall second is dropped. For example, "error 1013" read
        // at wall second 1005 limits "error" for 8 more seconds on the steady clock.
        if (!until || *until <= wall_seconds) {
            continue;
        }
        const std::string_view category = line.substr(0, space);
        // Goes through limit(), so duplicate lines for one category keep the latest end.
        limits.limit(category == "*" ? std::string{} : std::string(category),
                     now + std::chrono::seconds(*until - wall_seconds));
    }
    return limits;
}

} // namespace vonu::crash

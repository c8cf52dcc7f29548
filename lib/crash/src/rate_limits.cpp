#include "rate_limits.hpp"

#include <charconv>

namespace vonu::crash {
namespace {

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
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

} // namespace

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

void RateLimits::limit(const std::string& category, Clock::time_point until) {
    auto& current = m_until[category];
    current = std::max(current, until);
}

void RateLimits::update(long status, const std::optional<std::string>& rate_limits,
                        const std::optional<std::string>& retry_after, Clock::time_point now) {
    if (rate_limits) {
        // Comma-separated "<seconds>:<categories>:<scope>[:...]", categories separated by ';'.
        std::string_view rest = *rate_limits;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const std::string_view entry = trim(rest.substr(0, comma));
            rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
            const auto colon = entry.find(':');
            const auto seconds = parse_seconds(entry.substr(0, colon));
            if (!seconds) {
                continue;
            }
            const auto until = now + std::chrono::seconds(*seconds);
            std::string_view categories =
                colon == std::string_view::npos ? std::string_view{} : entry.substr(colon + 1);
            categories = categories.substr(0, categories.find(':'));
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
        const auto seconds = retry_after ? parse_seconds(*retry_after) : std::nullopt;
        limit("", now + std::chrono::seconds(seconds.value_or(60)));
    }
}

bool RateLimits::is_limited(std::string_view category, Clock::time_point now) const {
    for (const std::string_view key : {std::string_view{}, category}) {
        const auto found = m_until.find(key);
        if (found != m_until.end() && found->second > now) {
            return true;
        }
    }
    return false;
}

} // namespace vonu::crash

/*
 * Parses, compares and prints semantic versions. parse splits off build metadata at the first "+",
 * then the pre-release at the first "-", and requires exactly three dot-separated numbers before
 * them. The numbers go through parse_number and the identifier lists through parse_identifiers.
 * operator<=> compares the numbers, then orders a release above its pre-releases, then compares
 * the pre-release and build lists identifier by identifier. to_string puts the parts back with
 * their separators.
 */
#include "vonu/semver/semver.hpp"

#include <algorithm>
#include <charconv>

namespace vonu::semver {
namespace {

bool is_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::expected<std::uint64_t, Error> parse_number(std::string_view text, std::string_view what) {
    // "01" is rejected as a leading zero, and "18446744073709551616" is rejected because
    // from_chars reports it out of range for 64 bits.
    if (!is_digits(text)) {
        return std::unexpected(Error{"invalid " + std::string(what) + " version number: \"" + std::string(text) + "\""});
    }
    if (text.size() > 1 && text.front() == '0') {
        return std::unexpected(Error{"invalid leading zero in " + std::string(what) + " version number"});
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::unexpected(Error{"value of " + std::string(what) + " version number exceeds the maximum"});
    }
    return value;
}

// Splits on dots, so "rc.1" gives {"rc", "1"}. An empty text, a doubled dot or a trailing dot all
// produce an empty segment and fail.
std::expected<std::vector<std::string>, Error> parse_identifiers(std::string_view text, bool pre) {
    std::vector<std::string> parts;
    const std::string_view what = pre ? "pre-release" : "build metadata";
    while (true) {
        const auto dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        if (part.empty()) {
            return std::unexpected(Error{"empty identifier segment in " + std::string(what)});
        }
        if (!std::ranges::all_of(part, is_identifier_char)) {
            return std::unexpected(Error{"unexpected character in " + std::string(what)});
        }
        // Leading zeros are refused only in numeric pre-release identifiers. "007" fails in a
        // pre-release but is accepted in build metadata, while "0" and "0a" are allowed in both.
        if (pre && part.size() > 1 && part.front() == '0' && is_digits(part)) {
            return std::unexpected(Error{"invalid leading zero in pre-release identifier"});
        }
        parts.emplace_back(part);
        if (dot == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(dot + 1);
    }
}

// Numeric identifiers compare by value: "9" is shorter than "10" and so sorts first. A numeric
// identifier always sorts below an alphanumeric one, so "2" < "alpha". Two alphanumeric
// identifiers compare byte by byte.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool a_num = is_digits(a);
    const bool b_num = is_digits(b);
    if (a_num && b_num) {
        // No leading zeros in numeric pre-release identifiers, so length decides first.
        if (a.size() != b.size()) {
            return a.size() <=> b.size();
        }
        return a.compare(b) <=> 0;
    }
    if (a_num != b_num) {
        return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (auto order = compare_identifier(a[i], b[i]); order != 0) {
            return order;
        }
    }
    // When every shared position is equal, the shorter list sorts first, so "alpha" < "alpha.1".
    return a.size() <=> b.size();
}

} // namespace

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto order = a.major <=> b.major; order != 0) {
        return order;
    }
    if (auto order = a.minor <=> b.minor; order != 0) {
        return order;
    }
    if (auto order = a.patch <=> b.patch; order != 0) {
        return order;
    }
    if (a.pre.empty() != b.pre.empty()) {
        // A version without a pre-release sorts above one with it: 1.0.0 > 1.0.0-rc.1.
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (auto order = compare_lists(a.pre, b.pre); order != 0) {
        return order;
    }
    // Build lists decide only when everything else is equal, which keeps the order consistent with
    // the defaulted ==.
    return compare_lists(a.build, b.build);
}

std::string Version::to_string() const {
    std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    // The first part gets the lead character and later parts a dot: {"rc","1"} becomes "-rc.1".
    auto append = [&text](char lead, const std::vector<std::string>& parts) {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            text += i == 0 ? lead : '.';
            text += parts[i];
        }
    };
    append('-', pre);
    append('+', build);
    return text;
}

std::expected<Version, Error> parse(std::string_view text) {
    if (text.empty()) {
        return std::unexpected(Error{"empty string, expected a semver version"});
    }
    Version version;
    std::string_view core = text;
    std::string_view pre_text;
    std::string_view build_text;
    bool has_pre = false;
    bool has_build = false;
    // "+" is split off first so that a "-" inside build metadata stays there. For "1.0.0-rc+b-2"
    // the core is "1.0.0", the pre-release "rc" and the build "b-2".
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        build_text = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        pre_text = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }
    const auto first = core.find('.');
    const auto second = first == std::string_view::npos ? first : core.find('.', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos ||
        core.find('.', second + 1) != std::string_view::npos) {
        return std::unexpected(Error{"expected major.minor.patch, found \"" + std::string(text) + "\""});
    }
    auto major = parse_number(core.substr(0, first), "major");
    if (!major) {
        return std::unexpected(major.error());
    }
    auto minor = parse_number(core.substr(first + 1, second - first - 1), "minor");
    if (!minor) {
        return std::unexpected(minor.error());
    }
    auto patch = parse_number(core.substr(second + 1), "patch");
    if (!patch) {
        return std::unexpected(patch.error());
    }
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    // A "-" or "+" with nothing after it still sets its flag, so "1.0.0-" fails with an empty
    // identifier segment.
    if (has_pre) {
        auto parts = parse_identifiers(pre_text, true);
        if (!parts) {
            return std::unexpected(parts.error());
        }
        version.pre = std::move(*parts);
    }
    if (has_build) {
        auto parts = parse_identifiers(build_text, false);
        if (!parts) {
            return std::unexpected(parts.error());
        }
        version.build = std::move(*parts);
    }
    return version;
}

} // namespace vonu::semver

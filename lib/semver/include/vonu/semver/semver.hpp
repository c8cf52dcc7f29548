// Semantic versions: major.minor.patch with an optional pre-release after "-" and optional build
// metadata after "+".
//
// Ordering follows semantic-version precedence for major, minor, patch and pre-release (a
// pre-release sorts below its release; numeric identifiers below alphanumeric ones); versions
// that differ only in build metadata are then ordered by the build text so that the order is
// total and consistent with equality.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vonu::semver {

struct Error {
    std::string message;
};

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // Dot-separated identifiers; empty when absent.
    std::vector<std::string> pre;
    std::vector<std::string> build;

    std::string to_string() const;

    friend bool operator==(const Version&, const Version&) = default;
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

std::expected<Version, Error> parse(std::string_view text);

} // namespace vonu::semver

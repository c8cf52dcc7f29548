// Random (version 4) identifiers for events and sessions.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vonu::crash {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // A fresh version-4 identifier from the system's random source. Thread-safe.
    static Uuid random();

    bool is_nil() const noexcept;
    // 32 lower-case hexadecimal digits, the form event ids take.
    std::string simple() const;
    // 8-4-4-4-12 with hyphens, the form session ids take.
    std::string hyphenated() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
};

} // namespace vonu::crash

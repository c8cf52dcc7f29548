/*
 * Makes random version-4 UUIDs and formats them as 32 lowercase hex digits, or as the 36-character
 * hyphenated form.
 */
#include "vonu/crash/uuid.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cstddef>
#include <random>

namespace vonu::crash {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void fill_random(std::array<std::uint8_t, 16>& bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        // An error or a zero result ends the loop. A partial fill then triggers the fallback
        // below, which overwrites all 16 bytes.
        if (got <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    if (filled < bytes.size()) {
        // Only on kernels without getrandom; ids need to be unique, not secret.
        thread_local std::mt19937_64 engine{std::random_device{}()};
        for (auto& byte : bytes) {
            byte = static_cast<std::uint8_t>(engine());
        }
    }
}

} // namespace

Uuid Uuid::random() {
    Uuid uuid;
    fill_random(uuid.bytes);
    // Sets the top nibble of byte 6 to 4, and the top two bits of byte 8 to 10, so that byte's
    // first hex digit is 8, 9, a or b.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0FU) | 0x40U); // version 4
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3FU) | 0x80U); // RFC 4122 variant
    return uuid;
}

bool Uuid::is_nil() const noexcept {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == 0; });
}

std::string Uuid::simple() const {
    std::string text;
    text.reserve(32);
    for (const std::uint8_t byte : bytes) {
        // High nibble first, so byte 0x4f becomes "4f".
        text += hex_digits[byte >> 4U];
        text += hex_digits[byte & 0x0FU];
    }
    return text;
}

std::string Uuid::hyphenated() const {
    // Groups the 32 digits as 8-4-4-4-12.
    const std::string plain = simple();
    return plain.substr(0, 8) + '-' + plain.substr(8, 4) + '-' + plain.substr(12, 4) + '-' +
           plain.substr(16, 4) + '-' + plain.substr(20);
}

} // namespace vonu::crash

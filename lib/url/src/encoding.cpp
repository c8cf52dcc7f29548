/*
 * Encodes bytes by percent-escaping, repairs malformed UTF-8, and maps scheme names to default
 * ports. A compile-time table gives each byte value a one-byte mask, with bit s set when the byte
 * belongs to EncodeSet s. in_encode_set and both percent_encode_append overloads test that mask.
 * repair_utf8 returns no value when the input is already well formed, so callers keep their own
 * string. is_special_scheme builds on default_port.
 */
#include "url_internal.hpp"

#include <array>

namespace vonu::url::detail {
namespace {

using Table = std::array<std::uint8_t, 256>;

// The mask is one byte, so this needs every EncodeSet value below 8. The c0 loop in make_tables
// also treats form as the highest set.
constexpr std::uint8_t bit(EncodeSet s) {
    return static_cast<std::uint8_t>(1U << static_cast<unsigned>(s));
}

constexpr Table make_tables() {
    Table t{};
    auto add = [&t](EncodeSet s, std::string_view chars) {
        for (char ch : chars) {
            t[static_cast<unsigned char>(ch)] |= bit(s);
        }
    };
    // c0 is contained in every set.
    for (unsigned c = 0; c < 256; ++c) {
        // Controls, DEL and every byte above 0x7E (all non-ASCII UTF-8 bytes) go into each set
        // from 0 through form.
        if (c < 0x20 || c > 0x7E) {
            for (unsigned s = 0; s <= static_cast<unsigned>(EncodeSet::form); ++s) {
                t[c] |= static_cast<std::uint8_t>(1U << s);
            }
        }
    }
    add(EncodeSet::fragment, " \"<>`");
    constexpr std::string_view query = " \"#<>";
    constexpr std::string_view path = "?`{}";
    constexpr std::string_view userinfo = "/:;=@[\\]^|";
    constexpr std::string_view component = "$%&+,";
    constexpr std::string_view form = "!'()~";
    add(EncodeSet::query, query);
    add(EncodeSet::special_query, query);
    add(EncodeSet::special_query, "'");
    // Each set here adds characters on top of the previous one: query chars, then path, then
    // userinfo, then component, then form. For example, '/' is escaped in userinfo, component and
    // form but not in path. special_query is query plus "'".
    for (auto s : {EncodeSet::path, EncodeSet::userinfo, EncodeSet::component, EncodeSet::form}) {
        add(s, query);
        add(s, path);
    }
    for (auto s : {EncodeSet::userinfo, EncodeSet::component, EncodeSet::form}) {
        add(s, userinfo);
    }
    for (auto s : {EncodeSet::component, EncodeSet::form}) {
        add(s, component);
    }
    add(EncodeSet::form, form);
    return t;
}

constexpr Table tables = make_tables();
constexpr char hex_upper[] = "0123456789ABCDEF";

} // namespace

bool in_encode_set(EncodeSet set, unsigned char c) noexcept {
    return (tables[c] & bit(set)) != 0;
}

void percent_encode_append(std::string& out, unsigned char c, EncodeSet set) {
    if (in_encode_set(set, c)) {
        // Upper-case hex from the byte's two nibbles, e.g. a space (0x20) becomes "%20".
        const char esc[3] = {'%', hex_upper[c >> 4], hex_upper[c & 0xF]};
        out.append(esc, 3);
    } else {
        out.push_back(static_cast<char>(c));
    }
}

// Bytes that need no escape are collected as a run and appended in one call. space_as_plus only
// matters when the space is in the chosen set. For example, "a b" in the form set with
// space_as_plus gives "a+b".
void percent_encode_append(std::string& out, std::string_view in, EncodeSet set, bool space_as_plus) {
    const std::uint8_t mask = bit(set);
    std::size_t run = 0; // start of the pending run of bytes that need no escape
    for (std::size_t i = 0; i < in.size(); ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        if ((tables[c] & mask) == 0) {
            continue;
        }
        out.append(in.data() + run, i - run);
        run = i + 1;
        if (space_as_plus && c == ' ') {
            out.push_back('+');
        } else {
            const char esc[3] = {'%', hex_upper[c >> 4], hex_upper[c & 0xF]};
            out.append(esc, 3);
        }
    }
    out.append(in.data() + run, in.size() - run);
}

namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        return 1;
    }
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        if (i + k >= s.size()) {
            return false;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        return b >= lo && b <= hi;
    };
    // Lead bytes C0, C1 and F5 and above are refused. The narrowed second-byte ranges after E0,
    // ED, F0 and F4 reject overlong forms, surrogates and values past U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        return cont(1) ? 1 + 1 : 0;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
        return cont(1, lo, hi) && cont(2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

// Length of the maximal ill-formed prefix at `i` (at least 1), replaced by one U+FFFD.
std::size_t ill_formed_length(std::string_view s, std::size_t i) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        lo = b0 == 0xE0 ? 0xA0 : 0x80;
        hi = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        lo = b0 == 0xF0 ? 0x90 : 0x80;
        hi = b0 == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 1;
    }
    std::size_t n = 1;
    // Only the first continuation byte uses the narrowed range. For example, E0 80 gives 1,
    // because 80 is below A0, so the 80 starts its own replacement.
    for (std::size_t k = 0; k < need && i + n < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[i + n]);
        if (b < lo || b > hi) {
            break;
        }
        lo = 0x80;
        hi = 0xBF;
        ++n;
    }
    return n;
}

} // namespace

// A fast scan over the ASCII prefix and then over well-formed sequences handles input that needs
// no change. Otherwise the good prefix is copied, and each maximal ill-formed prefix becomes one
// U+FFFD. For example, "a\xC3(" gives "a", the replacement, then "(".
std::optional<std::string> repair_utf8(std::string_view in) {
    std::size_t i = 0;
    while (i < in.size() && static_cast<unsigned char>(in[i]) < 0x80) {
        ++i;
    }
    while (i < in.size()) {
        const std::size_t n = utf8_sequence_length(in, i);
        if (n == 0) {
            break;
        }
        i += n;
    }
    if (i == in.size()) {
        return std::nullopt;
    }
    std::string out(in.substr(0, i));
    while (i < in.size()) {
        const std::size_t n = utf8_sequence_length(in, i);
        if (n != 0) {
            out.append(in.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += ill_formed_length(in, i);
        }
    }
    return out;
}

// file has no default port, so it is checked by name.
bool is_special_scheme(std::string_view scheme) noexcept {
    return default_port(scheme) != -1 || scheme == "file";
}

// Returns -1 for any scheme without a default port, including all non-special ones. The switch on
// length skips string comparisons that cannot match.
int default_port(std::string_view scheme) noexcept {
    switch (scheme.size()) {
    case 2:
        return scheme == "ws" ? 80 : -1;
    case 3:
        return scheme == "wss" ? 443 : scheme == "ftp" ? 21 : -1;
    case 4:
        return scheme == "http" ? 80 : -1;
    case 5:
        return scheme == "https" ? 443 : -1;
    default:
        return -1;
    }
}

} // namespace vonu::url::detail

/*
 * Parses and canonicalises URL hosts: bracketed IPv6 addresses, opaque hosts, and domains that
 * become ASCII and may turn out to be IPv4 addresses. A domain that is ASCII with no label
 * starting "xn--" is only lower-cased. Otherwise it is split into labels, also at the ideographic
 * and full-width full stops. ASCII labels are lower-cased, and ACE labels are verified. Non-ASCII
 * labels pass through libidn2, with fallbacks for refusals the web ignores. Punycode decoding and
 * encoding are done here so mapped labels can be unpacked and rebuilt. A result whose last label
 * is numeric must parse as IPv4.
 */
#include "url_internal.hpp"

#include <array>
#include <cstdlib>
#include <memory>

#include <idn2.h>
#include <locale.h>
#include <wctype.h>

namespace vonu::url {
namespace detail {
namespace {

// The explicit length keeps the leading NUL, which a C-string constructor would take as the end.
constexpr std::string_view forbidden_host_chars{"\0\t\n\r #/:<>?@[\\]^|", 17};

bool is_forbidden_host(unsigned char c) noexcept {
    return forbidden_host_chars.find(static_cast<char>(c)) != std::string_view::npos;
}
bool is_forbidden_domain(unsigned char c) noexcept {
    // Domains also refuse all C0 controls, '%' and DEL.
    return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Matches "xn" in any case but the two hyphens exactly.
bool starts_with_xn(std::string_view label) noexcept {
    return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
           label[2] == '-' && label[3] == '-';
}

// ---- IPv4 ----

// Parses one dotted part; none on failure. Values above 2^32 saturate.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) noexcept {
    // "0x" switches to hex, and a longer text with a leading '0' to octal ("010" is 8). A bare
    // "0x" leaves nothing to read and gives 0. Saturating at 2^32 keeps long digit strings from
    // wrapping.
    if (s.empty()) {
        return std::nullopt;
    }
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : s) {
        const int d = hex_value(c);
        if (d < 0 || d >= radix) {
            return std::nullopt;
        }
        value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
        if (value > 0xFFFFFFFFULL) {
            value = 0x100000000ULL; // stays above any valid value
        }
    }
    return value;
}

// The trailing dot is dropped once. For example, "example.com" is false and "a.0x1f" is true.
// "a.09" is also true because it is all digits, so the host then fails as IPv4.
bool ends_in_a_number(std::string_view s) noexcept {
    if (s.ends_with('.')) {
        s.remove_suffix(1);
        if (s.empty()) {
            return false;
        }
    }
    const auto dot = s.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
    if (last.empty()) {
        return false;
    }
    bool digits = true;
    for (char c : last) {
        if (c < '0' || c > '9') {
            digits = false;
            break;
        }
    }
    return digits || parse_ipv4_number(last).has_value();
}

// Up to four parts are allowed. All but the last must be at most 255, and the last must be below
// 256^(5 - count). For example, "0x7f.1" has count 2 and limit 2^24, giving 127<<24 plus 1, which
// is 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view s) noexcept {
    if (s.ends_with('.')) {
        s.remove_suffix(1);
    }
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    while (true) {
        const auto dot = s.find('.');
        const std::string_view part = s.substr(0, dot);
        // A fifth part fails.
        if (count == 4) {
            return std::nullopt;
        }
        const auto n = parse_ipv4_number(part);
        if (!n) {
            return std::nullopt;
        }
        numbers[count++] = *n;
        if (dot == std::string_view::npos) {
            break;
        }
        s.remove_prefix(dot + 1);
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) {
            return std::nullopt;
        }
    }
    const std::uint64_t limit = 1ULL << (8 * (5 - count));
    if (numbers[count - 1] >= limit) {
        return std::nullopt;
    }
    std::uint64_t ipv4 = numbers[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i) {
        ipv4 += numbers[i] << (8 * (3 - i));
    }
    return static_cast<std::uint32_t>(ipv4);
}

// Writes dotted decimal, most significant byte first.
void serialise_ipv4(std::uint32_t address, std::string& out) {
    out.clear();
    for (int i = 3; i >= 0; --i) {
        out.append(std::to_string((address >> (8 * i)) & 0xFF));
        if (i != 0) {
            out.push_back('.');
        }
    }
}

// ---- IPv6 ----

bool parse_ipv6(std::string_view in, std::array<std::uint16_t, 8>& address) noexcept {
    // Fills the eight pieces of the text between the brackets. compress records the piece index
    // where "::" occurred.
    address.fill(0);
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
    // A leading colon is accepted only as "::".
    if (at(p) == ':') {
        if (at(p + 1) != ':') {
            return false;
        }
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        if (piece == 8) {
            return false;
        }
        // A second "::" fails.
        if (at(p) == ':') {
            if (compress) {
                return false;
            }
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Reads at most four hex digits per piece.
        while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) {
                return false;
            }
            p -= length;
            if (piece > 6) {
                return false;
            }
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return false;
                    }
                }
                if (at(p) < '0' || at(p) > '9') {
                    return false;
                }
                while (at(p) >= '0' && at(p) <= '9') {
                    const int number = at(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return false;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) {
                        return false;
                    }
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece;
                }
            }
            if (numbers_seen != 4) {
                return false;
            }
            break;
        }
        // A ':' after a piece must be followed by more input, so a single trailing colon fails.
        if (at(p) == ':') {
            ++p;
            if (at(p) == -1) {
                return false;
            }
        } else if (at(p) != -1) {
            return false;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Moves the pieces read after "::" to the end. For "1::2", piece is 2 and compress is 1, so
    // one swap of address[7] with address[1] gives 1,0,0,0,0,0,0,2.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return false;
    }
    return true;
}

void serialise_ipv6(const std::array<std::uint16_t, 8>& address, std::string& out) {
    // The first longest run of at least two zero pieces is compressed.
    std::size_t best_start = 8;
    // Starting at 1 makes only runs of two or more compress. The strict ">" keeps the first of
    // equally long runs.
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) {
            ++j;
        }
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    out.clear();
    out.push_back('[');
    bool ignore0 = false;
    static constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) {
            continue;
        }
        ignore0 = false;
        // The run writes "::" at index 0 and ":" elsewhere, because the previous piece already
        // wrote a colon. For example, 1,0,0,0,0,0,0,2 serialises as "[1::2]".
        if (i == best_start) {
            out.append(i == 0 ? "::" : ":");
            ignore0 = true;
            continue;
        }
        const unsigned v = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned d = (v >> shift) & 0xF;
            // Leading zero digits are dropped, but each piece writes at least one digit.
            if (d != 0 || started || shift == 0) {
                out.push_back(digits[d]);
                started = true;
            }
        }
        if (i != 7) {
            out.push_back(':');
        }
    }
    out.push_back(']');
}

// ---- Punycode (decoding only: to check labels that arrive in ACE form) ----

bool punycode_decode(std::string_view in, std::u32string& out) {
    // Copies the basic code points before the last '-', which must be ASCII. It then decodes
    // variable-length integers with an adapting bias. Each integer gives the next code point and
    // its insert position. Overflows, code points above 0x10FFFF and surrogates make it return
    // false.
    constexpr std::uint32_t base = 36;
    constexpr std::uint32_t tmin = 1;
    constexpr std::uint32_t tmax = 26;
    constexpr std::uint32_t skew = 38;
    constexpr std::uint32_t damp = 700;
    out.clear();
    std::uint32_t n = 128;
    std::uint32_t i = 0;
    std::uint32_t bias = 72;
    const auto delim = in.rfind('-');
    std::size_t p = 0;
    if (delim != std::string_view::npos) {
        for (std::size_t k = 0; k < delim; ++k) {
            if (static_cast<unsigned char>(in[k]) >= 0x80) {
                return false;
            }
            out.push_back(static_cast<unsigned char>(in[k]));
        }
        p = delim + 1;
    }
    auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
        delta = first ? delta / damp : delta / 2;
        delta += delta / points;
        std::uint32_t k = 0;
        while (delta > ((base - tmin) * tmax) / 2) {
            delta /= base - tmin;
            k += base;
        }
        return k + (base - tmin + 1) * delta / (delta + skew);
    };
    while (p < in.size()) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = base;; k += base) {
            if (p >= in.size()) {
                return false;
            }
            const char c = in[p++];
            std::uint32_t digit = 0;
            if (c >= 'a' && c <= 'z') {
                digit = static_cast<std::uint32_t>(c - 'a');
            } else if (c >= 'A' && c <= 'Z') {
                digit = static_cast<std::uint32_t>(c - 'A');
            } else if (c >= '0' && c <= '9') {
                digit = static_cast<std::uint32_t>(c - '0' + 26);
            } else {
                return false;
            }
            // Keeps i + digit * w within 32 bits.
            if (digit > (0xFFFFFFFFU - i) / w) {
                return false;
            }
            i += digit * w;
            const std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
            if (digit < t) {
                break;
            }
            if (w > 0xFFFFFFFFU / (base - t)) {
                return false;
            }
            w *= base - t;
        }
        const auto length = static_cast<std::uint32_t>(out.size() + 1);
        bias = adapt(i - old_i, length, old_i == 0);
        if (i / length > 0x10FFFF - n) {
            return false;
        }
        n += i / length;
        i %= length;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) {
            return false;
        }
        out.insert(out.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return true;
}

constexpr std::uint32_t puny_base = 36;

// Performs the same bias adaptation as the decoder's adapt lambda, written for the encoder with
// base - tmin + 1 equal to puny_base.
std::uint32_t puny_adapt(std::uint32_t delta, std::uint32_t points, bool first) noexcept {
    delta = first ? delta / 700 : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((puny_base - 1) * 26) / 2) {
        delta /= puny_base - 1;
        k += puny_base;
    }
    return k + (puny_base * delta) / (delta + 38);
}

char puny_digit(std::uint32_t d) noexcept {
    return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// Appends to out without clearing it, so callers write "xn--" first. The basic code points come
// first, followed by '-' when there are any. Then each next-smallest code point m is encoded as a
// delta over all insert positions. A delta that would pass 32 bits returns false.
bool punycode_encode(const std::u32string& in, std::string& out) {
    std::uint32_t n = 128;
    std::uint32_t delta = 0;
    std::uint32_t bias = 72;
    std::size_t basic = 0;
    for (char32_t cp : in) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
            ++basic;
        }
    }
    std::size_t handled = basic;
    if (basic > 0) {
        out.push_back('-');
    }
    while (handled < in.size()) {
        std::uint32_t m = 0xFFFFFFFFU;
        for (char32_t cp : in) {
            if (cp >= n && cp < m) {
                m = cp;
            }
        }
        if (m - n > (0xFFFFFFFFU - delta) / static_cast<std::uint32_t>(handled + 1)) {
            return false;
        }
        delta += (m - n) * static_cast<std::uint32_t>(handled + 1);
        n = m;
        for (char32_t cp : in) {
            if (cp < n && ++delta == 0) {
                return false;
            }
            if (cp == n) {
                std::uint32_t q = delta;
                for (std::uint32_t k = puny_base;; k += puny_base) {
                    const std::uint32_t t = k <= bias ? 1 : k >= bias + 26 ? 26 : k - bias;
                    if (q < t) {
                        break;
                    }
                    out.push_back(puny_digit(t + (q - t) % (puny_base - t)));
                    q = (q - t) / (puny_base - t);
                }
                out.push_back(puny_digit(q));
                bias = puny_adapt(delta, static_cast<std::uint32_t>(handled + 1), handled == basic);
                delta = 0;
                ++handled;
            }
        }
        ++delta;
        ++n;
    }
    return true;
}

// Takes each sequence length from the lead byte alone and expects well-formed UTF-8, such as
// repair_utf8 produces. Only a truncated final sequence returns false.
bool decode_utf8(std::string_view s, std::u32string& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
        if (i + n > s.size()) {
            return false;
        }
        char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        out.push_back(cp);
        i += n;
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp);

// Symbols that the registration rules for domain names leave out but host name lookup keeps as
// they are (U+2603 and the like). libidn2 applies the stricter repertoire, so these are recognised
// here: the symbol blocks and Latin-1 signs without compatibility mappings, less the few members
// that lookup maps to something else.
bool is_kept_symbol(char32_t cp) {
    // The first list is accepted outright. The second is refused before the block check.
    static constexpr char32_t latin1[] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA9, 0xAB,
                                          0xAC, 0xAE, 0xB0, 0xB1, 0xB6, 0xBB, 0xBF, 0xD7, 0xF7};
    static constexpr char32_t mapped[] = {0x20A8, 0x2224, 0x2226, 0x222C, 0x222D, 0x222F, 0x2230,
                                          0x2329, 0x232A, 0x2A0C, 0x2A74, 0x2A75, 0x2A76, 0x2ADC};
    static constexpr std::pair<char32_t, char32_t> blocks[] = {
        {0x19DA, 0x19DA}, {0x20A0, 0x20CF},   {0x2190, 0x23FF},   {0x2500, 0x27BF},
        {0x27C0, 0x2BFF}, {0x102E1, 0x102FB}, {0x1F300, 0x1FAFF},
    };
    for (char32_t c : latin1) {
        if (cp == c) {
            return true;
        }
    }
    for (char32_t c : mapped) {
        if (cp == c) {
            return false;
        }
    }
    bool in_block = false;
    for (const auto& [lo, hi] : blocks) {
        in_block = in_block || (cp >= lo && cp <= hi);
    }
    if (!in_block) {
        return false;
    }
    // Unassigned code points inside the blocks stay refused.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // The locale is created once. Without it, no code point in the blocks is kept.
    return utf8 != static_cast<locale_t>(nullptr) && iswgraph_l(static_cast<wint_t>(cp), utf8) != 0;
}

// Frees strings that libidn2 allocated.
struct IdnFree {
    void operator()(char* p) const noexcept { idn2_free(p); }
};
using IdnString = std::unique_ptr<char, IdnFree>;

// Uses nontransitional processing without the A-label round-trip check. out takes the result even
// when rc reports an error.
int idn_to_ascii(const std::string& in, IdnString& out) {
    char* raw = nullptr;
    const int rc = idn2_to_ascii_8z(in.c_str(), &raw, IDN2_NONTRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP);
    out.reset(raw);
    return rc;
}

// Appends the code points that an ACE or ASCII result of libidn2 stands for.
bool append_decoded(std::string_view ascii, std::u32string& mapped) {
    // ACE results are decoded back to code points; other results are taken byte by byte as code
    // points.
    if (ascii.starts_with("xn--")) {
        std::u32string piece;
        if (!punycode_decode(ascii.substr(4), piece)) {
            return false;
        }
        mapped.append(piece);
        return true;
    }
    for (char c : ascii) {
        mapped.push_back(static_cast<unsigned char>(c));
    }
    return true;
}

// Label processing one code point at a time, for labels that libidn2 refuses only for rules the
// web does not apply (hyphen positions, label length, registration-only exclusions and contexts).
bool map_label_per_code_point(std::string_view label, std::string& out) {
    // Lower-cases ASCII. Each non-ASCII code point goes through libidn2 alone, and its mapping is
    // decoded back. A mapping containing '.' is refused. Code points refused only as symbols on
    // the kept list, or by context rules, are kept unchanged. The mapped label is then output as
    // ASCII, or as "xn--" plus Punycode.
    std::u32string code_points;
    if (!decode_utf8(label, code_points)) {
        return false;
    }
    std::u32string mapped;
    std::string one;
    IdnString result;
    for (std::size_t i = 0; i < code_points.size(); ++i) {
        const char32_t cp = code_points[i];
        if (cp < 0x80) {
            mapped.push_back(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
            continue;
        }
        one.clear();
        append_utf8(one, cp);
        int rc = idn_to_ascii(one, result);
        // The result must begin with the base character, which is dropped. Only the mark's own
        // mapping remains.
        if (rc == IDN2_LEADING_COMBINING && i > 0) {
            // A combining mark is looked up behind a base character that composes with nothing.
            one.insert(0, "\xE4\xB8\x80");
            rc = idn_to_ascii(one, result);
            if (rc != IDN2_OK) {
                return false;
            }
            std::u32string both;
            if (!append_decoded(result.get(), both) || both.empty() || both.front() != 0x4E00) {
                return false;
            }
            mapped.append(both.substr(1));
            continue;
        }
        if (rc == IDN2_OK) {
            const std::string_view ascii(result.get());
            if (ascii.find('.') != std::string_view::npos || !append_decoded(ascii, mapped)) {
                return false;
            }
        } else if ((rc == IDN2_DISALLOWED && is_kept_symbol(cp)) || rc == IDN2_CONTEXTO ||
                   rc == IDN2_CONTEXTO_NO_RULE) {
            mapped.push_back(cp);
        } else {
            return false;
        }
    }
    bool ascii = true;
    for (char32_t cp : mapped) {
        ascii = ascii && cp < 0x80;
    }
    if (ascii) {
        for (char32_t cp : mapped) {
            out.push_back(static_cast<char>(cp));
        }
        return true;
    }
    out.append("xn--");
    return punycode_encode(mapped, out);
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A label that libidn2 refuses for its hyphens only: processed between two letters that move the
// hyphens away from where they count, so that mapping and normalisation still apply.
bool hyphenated_label_to_ascii(const std::string& label, std::string& out) {
    std::u32string code_points;
    if (!decode_utf8(label, code_points) || code_points.empty()) {
        return false;
    }
    IdnString result;
    std::string first;
    append_utf8(first, code_points.front());
    // A label that starts with a combining mark would be hidden behind the prefix, so it is
    // refused first.
    if (idn_to_ascii(first, result) == IDN2_LEADING_COMBINING) {
        return false;
    }
    // The leading letter removes a leading hyphen, and the trailing "a" removes a trailing one.
    // "ab" is used when the second and third code points are hyphens. For example, "x--y" becomes
    // "abx--ya", which moves the double hyphen away from positions 3 and 4.
    const bool second_and_third = code_points.size() >= 3 && code_points[1] == '-' && code_points[2] == '-';
    const std::string prefix = second_and_third ? "ab" : "a";
    if (idn_to_ascii(prefix + label + "a", result) != IDN2_OK) {
        // If even the wrapped label is refused, it falls back to one code point at a time.
        return map_label_per_code_point(label, out);
    }
    std::u32string mapped;
    if (!append_decoded(result.get(), mapped) || mapped.size() < prefix.size() + 1) {
        return false;
    }
    // Strips the prefix and the trailing "a" from the mapping again.
    mapped = mapped.substr(prefix.size(), mapped.size() - prefix.size() - 1);
    bool ascii = true;
    for (char32_t cp : mapped) {
        ascii = ascii && cp < 0x80;
    }
    if (ascii) {
        for (char32_t cp : mapped) {
            out.push_back(static_cast<char>(cp));
        }
        return true;
    }
    out.append("xn--");
    return punycode_encode(mapped, out);
}

// Lookup mapping and checks of one label through libidn2; the label must not be empty.
bool idn_label_to_ascii(const std::string& label, std::string& out) {
    IdnString result;
    const int rc = idn_to_ascii(label, result);
    // Hyphen-position refusals retry with the label wrapped. The refusals listed next retry one
    // code point at a time. Any other code fails.
    switch (rc) {
    case IDN2_OK:
        out.append(result.get());
        return true;
    case IDN2_2HYPHEN:
    case IDN2_HYPHEN_STARTEND:
        return hyphenated_label_to_ascii(label, out);
    case IDN2_DISALLOWED:
    case IDN2_PUNYCODE_BIG_OUTPUT:
    case IDN2_TOO_BIG_LABEL:
    case IDN2_TOO_BIG_DOMAIN:
    case IDN2_CONTEXTO:
    case IDN2_CONTEXTO_NO_RULE:
    case IDN2_BIDI:
        return map_label_per_code_point(label, out);
    default:
        return false;
    }
}

// An ACE label must decode to a non-ASCII label that processing leaves in ACE form unchanged.
bool check_ace_label(std::string_view lowered) {
    std::u32string decoded;
    // A bare "xn--" fails. The decoded label must be non-empty and contain non-ASCII. Processing
    // it again must give back exactly the lower-cased input.
    if (lowered.size() == 4 || !punycode_decode(lowered.substr(4), decoded) || decoded.empty()) {
        return false;
    }
    bool non_ascii = false;
    std::string unicode;
    for (char32_t cp : decoded) {
        non_ascii = non_ascii || cp >= 0x80;
        append_utf8(unicode, cp);
    }
    if (!non_ascii) {
        return false;
    }
    std::string again;
    return idn_label_to_ascii(unicode, again) && again == lowered;
}

bool is_label_separator(std::string_view s, std::size_t i, std::size_t& length) noexcept {
    if (s[i] == '.') {
        length = 1;
        return true;
    }
    // U+3002, U+FF0E and U+FF61 map to "." before labels are split.
    if (i + 2 < s.size()) {
        const std::string_view three = s.substr(i, 3);
        if (three == "\xE3\x80\x82" || three == "\xEF\xBC\x8E" || three == "\xEF\xBD\xA1") {
            length = 3;
            return true;
        }
    }
    return false;
}

} // namespace

bool domain_to_ascii_impl(std::string_view domain, std::string& out) {
    out.clear();
    bool ascii = true;
    bool ace = false;
    for (std::size_t i = 0; i < domain.size(); ++i) {
        if (static_cast<unsigned char>(domain[i]) >= 0x80) {
            ascii = false;
            break;
        }
        // Only labels that start the domain or follow a '.' count. The other separators are
        // non-ASCII, so they end this scan anyway.
        if ((i == 0 || domain[i - 1] == '.') && starts_with_xn(domain.substr(i))) {
            ace = true;
        }
    }
    if (ascii && !ace) {
        // Plain ASCII names only need lower case.
        out.resize(domain.size());
        bool forbidden = false;
        for (std::size_t i = 0; i < domain.size(); ++i) {
            out[i] = ascii_lower(domain[i]);
            forbidden = forbidden || is_forbidden_domain(static_cast<unsigned char>(domain[i]));
        }
        // Fails on an empty domain or on any forbidden character.
        return !out.empty() && !forbidden;
    }
    std::size_t start = 0;
    std::string label;
    for (std::size_t i = 0; i <= domain.size(); ++i) {
        std::size_t separator_length = 0;
        if (i < domain.size() && !is_label_separator(domain, i, separator_length)) {
            continue;
        }
        const std::string_view raw = domain.substr(start, i - start);
        label.clear();
        // When the whole domain is ASCII, no label needs scanning.
        bool label_ascii = ascii;
        if (!label_ascii) {
            label_ascii = true;
            for (char c : raw) {
                if (static_cast<unsigned char>(c) >= 0x80) {
                    label_ascii = false;
                    break;
                }
            }
        }
        if (label_ascii) {
            for (char c : raw) {
                label.push_back(ascii_lower(c));
            }
            if (starts_with_xn(label) && !check_ace_label(label)) {
                return false;
            }
            out.append(label);
        } else {
            label.assign(raw);
            if (!idn_label_to_ascii(label, out)) {
                return false;
            }
        }
        if (i == domain.size()) {
            break;
        }
        // Every separator form is written as '.'. i is set so that the loop's ++i lands on the
        // next label's first byte.
        out.push_back('.');
        start = i + separator_length;
        i = start - 1;
    }
    // This check also covers characters produced by mapping.
    if (out.empty()) {
        return false;
    }
    for (char c : out) {
        if (is_forbidden_domain(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

bool parse_host(std::string_view input, bool is_opaque, std::string& out, HostKind& kind) {
    out.clear();
    if (input.starts_with('[')) {
        // The brackets are stripped before IPv6 parsing, and the result is serialised in canonical
        // form.
        if (!input.ends_with(']') || input.size() < 2) {
            return false;
        }
        std::array<std::uint16_t, 8> address{};
        if (!parse_ipv6(input.substr(1, input.size() - 2), address)) {
            return false;
        }
        serialise_ipv6(address, out);
        kind = HostKind::ipv6;
        return true;
    }
    if (is_opaque) {
        for (char c : input) {
            if (is_forbidden_host(static_cast<unsigned char>(c))) {
                return false;
            }
        }
        // Forbidden characters fail; the rest are percent-encoded with the c0 set. Empty input
        // gives HostKind::empty.
        percent_encode_append(out, input, EncodeSet::c0);
        kind = out.empty() ? HostKind::empty : HostKind::opaque;
        return true;
    }
    std::string ascii;
    if (input.find('%') == std::string_view::npos) {
        // Input that the parser hands over is well-formed UTF-8 already.
        if (!domain_to_ascii_impl(input, ascii)) {
            return false;
        }
    } else {
        // Decoded bytes may not be valid UTF-8, so they are repaired before mapping.
        std::string decoded = percent_decode(input);
        if (auto repaired = repair_utf8(decoded)) {
            decoded = std::move(*repaired);
        }
        if (!domain_to_ascii_impl(decoded, ascii)) {
            return false;
        }
    }
    if (ends_in_a_number(ascii)) {
        const auto ipv4 = parse_ipv4(ascii);
        if (!ipv4) {
            return false;
        }
        serialise_ipv4(*ipv4, out);
        kind = HostKind::ipv4;
        return true;
    }
    out = std::move(ascii);
    kind = HostKind::domain;
    return true;
}

} // namespace detail

// Repairs UTF-8 first, because domain_to_ascii_impl and decode_utf8 expect well-formed input.
std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain) {
    std::string out;
    std::string repaired;
    if (auto r = detail::repair_utf8(domain)) {
        repaired = std::move(*r);
        domain = repaired;
    }
    if (!detail::domain_to_ascii_impl(domain, out)) {
        return std::unexpected(ParseError{"invalid domain name"});
    }
    return out;
}

// Returns a copy of the input when it is already well formed.
std::string well_formed_utf8(std::string_view text) {
    auto repaired = detail::repair_utf8(text);
    return repaired ? std::move(*repaired) : std::string(text);
}

std::string percent_decode(std::string_view input) {
    if (input.find('%') == std::string_view::npos) {
        return std::string(input);
    }
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        const char c = input[i];
        // Needs two hex digits after '%'. "%4" and "%zz" are copied unchanged.
        if (c == '%' && i + 2 < input.size() && detail::hex_value(input[i + 1]) >= 0 &&
            detail::hex_value(input[i + 2]) >= 0) {
            out.push_back(
                static_cast<char>(detail::hex_value(input[i + 1]) * 16 + detail::hex_value(input[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace vonu::url

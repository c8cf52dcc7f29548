// The pattern syntax of URL patterns: tokens, parts, and the regular expression and normalised
// pattern text generated from parts.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "vonu/url/url.hpp"

namespace vonu::url::detail {

enum class TokenType : std::uint8_t {
    open,
    close,
    regexp,
    name,
    character,
    escaped_char,
    other_modifier,
    asterisk,
    end,
    invalid_char
};

struct Token {
    TokenType type;
    std::size_t index; // in code points
    std::string value; // UTF-8
};

enum class TokenizePolicy : std::uint8_t { strict, lenient };

// The input as code points; positions in tokens count these.
std::expected<std::vector<Token>, ParseError> tokenize(const std::u32string& input, TokenizePolicy policy);

std::u32string to_code_points(std::string_view utf8);
std::string to_utf8(std::u32string_view code_points);

enum class PartType : std::uint8_t { fixed_text, regexp, segment_wildcard, full_wildcard };
enum class Modifier : std::uint8_t { none, optional, zero_or_more, one_or_more };

struct Part {
    PartType type = PartType::fixed_text;
    std::string value;
    Modifier modifier = Modifier::none;
    std::string name;
    std::string prefix;
    std::string suffix;
};

struct PatternOptions {
    std::string delimiter; // one code point or empty
    std::string prefix;    // one code point or empty
    bool ignore_case = false;
};

// Turns fixed text into the component's canonical form; an error rejects the pattern.
using EncodingCallback = std::function<std::expected<std::string, ParseError>(std::string_view)>;

std::expected<std::vector<Part>, ParseError>
parse_pattern_string(std::string_view input, const PatternOptions& options, const EncodingCallback& encode);

std::string segment_wildcard_regexp(const PatternOptions& options);
inline constexpr std::string_view full_wildcard_regexp = ".*";

// The anchored regular expression (in ECMAScript syntax) and the group names in order.
std::string generate_regexp(const std::vector<Part>& parts, const PatternOptions& options,
                            std::vector<std::string>& names);
std::string generate_pattern_string(const std::vector<Part>& parts, const PatternOptions& options);

std::string escape_pattern_string(std::string_view input);
std::string escape_regexp_string(std::string_view input);

bool is_valid_name_code_point(char32_t cp, bool first);

// Joins texts with one allocation.
inline std::string concat(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (auto p : parts) {
        size += p.size();
    }
    std::string out;
    out.reserve(size);
    for (auto p : parts) {
        out.append(p);
    }
    return out;
}

} // namespace vonu::url::detail

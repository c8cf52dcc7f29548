/*
 * Turns a URL pattern string into a list of parts, and turns parts back into either an anchored
 * regular expression or a pattern string. Input is decoded from UTF-8 to code points and split by
 * tokenize into typed tokens. PartParser then walks the tokens left to right, buffering literal
 * text and emitting fixed_text, regexp, segment_wildcard and full_wildcard parts in source order.
 * Every literal string goes through the caller's encoding callback before it is stored, and a
 * callback error stops parsing. generate_regexp and generate_pattern_string read the same part
 * list and options, so the delimiter and prefix given to them should match those used when
 * parsing.
 */
#include "pattern_parser.hpp"

#include <locale.h>
#include <wctype.h>

namespace vonu::url::detail {
namespace {

// Wraps a message in ParseError so each failure below is a one-line return.
ParseError error(std::string message) {
    return ParseError{std::move(message)};
}

bool is_ascii(char32_t c) noexcept {
    return c < 0x80;
}

} // namespace

// Decodes UTF-8 by taking the sequence length from the lead byte and six bits from each following
// byte. A lead byte below 0x80 means one byte, below 0xE0 two, below 0xF0 three, otherwise four.
// For example 0xC3 0xA9 gives ((0xC3 & 0x1F) << 6) | (0xA9 & 0x3F) = 0xE9.
std::u32string to_code_points(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        const std::size_t n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
        // A sequence cut short by the end of input yields one 0xFFFD and stops decoding, so its
        // remaining bytes are dropped.
        if (i + n > s.size()) {
            out.push_back(0xFFFD);
            break;
        }
        char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1FU) : n == 3 ? (b0 & 0x0FU) : (b0 & 0x07U);
        for (std::size_t k = 1; k < n; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3FU);
        }
        out.push_back(cp);
        i += n;
    }
    return out;
}

// Encodes each code point as one to four bytes chosen by range. For example 0xE9 is below 0x800,
// so it becomes 0xC0 | (0xE9 >> 6) = 0xC3 followed by 0x80 | (0xE9 & 0x3F) = 0xA9.
std::string to_utf8(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t cp : cps) {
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
    return out;
}

// Decides whether cp may appear in a ':name' group name; first selects the stricter rule for the
// opening code point. '$' and '_' pass anywhere, ASCII letters pass anywhere and ASCII digits pass
// only after the first. The listed non-ASCII code points pass only after the first, and other
// non-ASCII code points are left to the C library's character classes.
bool is_valid_name_code_point(char32_t cp, bool first) {
    if (cp == '$' || cp == '_') {
        return true;
    }
    if (is_ascii(cp)) {
        const bool alpha = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
        return first ? alpha : alpha || (cp >= '0' && cp <= '9');
    }
    if (!first && (cp == 0x200C || cp == 0x200D || cp == 0x00B7 || cp == 0x0387 ||
                   (cp >= 0x1369 && cp <= 0x1371) || cp == 0x19DA)) {
        return true;
    }
    // Letters that identifiers admit for compatibility, unknown to the C library's classes.
    if (cp == 0x1885 || cp == 0x1886 || cp == 0x2118 || cp == 0x212E || cp == 0x309B || cp == 0x309C) {
        return true;
    }
    // Identifier characters beyond ASCII, as far as the C library's Unicode tables tell.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 == static_cast<locale_t>(nullptr)) {
        return false;
    }
    const auto wc = static_cast<wint_t>(cp);
    // The opening code point must be alphabetic; later ones may also be digits.
    return first ? iswalpha_l(wc, utf8) != 0 : iswalnum_l(wc, utf8) != 0;
}

// Splits code points into tokens in one pass, each holding its type, start index and UTF-8 value.
// Under the strict policy the first malformed construct returns an error. Under any other policy
// it becomes an invalid_char token and scanning goes on. The list always ends with an end token
// whose index is the input length.
std::expected<std::vector<Token>, ParseError> tokenize(const std::u32string& input, TokenizePolicy policy) {
    std::vector<Token> tokens;
    std::size_t index = 0;
    const std::size_t length = input.size();
    // Records a token that starts at the current index, with its value taken from input[value_pos,
    // value_pos + value_len), then jumps index to next. This lets callers leave markers such as
    // ':' or '(' out of the value.
    auto add = [&](TokenType type, std::size_t next, std::size_t value_pos, std::size_t value_len) {
        tokens.push_back(
            Token{type, index, to_utf8(std::u32string_view(input).substr(value_pos, value_len))});
        index = next;
    };
    // A token of one code point whose value is that code point.
    auto add_default = [&](TokenType type) { add(type, index + 1, index, 1); };
    // Returns false when the error ends tokenising (strict policy).
    auto tokenizing_error = [&](std::size_t next, std::size_t value_pos) {
        if (policy == TokenizePolicy::strict) {
            return false;
        }
        // The invalid_char token holds the code point at value_pos, and scanning resumes at next.
        add(TokenType::invalid_char, next, value_pos, 1);
        return true;
    };
    while (index < length) {
        const char32_t c = input[index];
        if (c == '*') {
            add_default(TokenType::asterisk);
            continue;
        }
        // '+' and '?' can only be modifiers, while '*' gets its own type because the parser may
        // read it as a wildcard instead.
        if (c == '+' || c == '?') {
            add_default(TokenType::other_modifier);
            continue;
        }
        if (c == '\\') {
            // A trailing backslash has nothing to escape.
            if (index == length - 1) {
                if (!tokenizing_error(index + 1, index)) {
                    return std::unexpected(error("a pattern ends with a lone backslash"));
                }
                continue;
            }
            // The value is the escaped code point without the backslash; '\:' gives escaped_char
            // ':' and advances index by 2.
            add(TokenType::escaped_char, index + 2, index + 1, 1);
            continue;
        }
        if (c == '{') {
            add_default(TokenType::open);
            continue;
        }
        if (c == '}') {
            add_default(TokenType::close);
            continue;
        }
        // A name runs from just after ':' to the first code point that fails the name rule, with
        // the first one checked by the start rule. ':id/' gives name 'id' and resumes at '/'.
        if (c == ':') {
            std::size_t pos = index + 1;
            const std::size_t start = pos;
            while (pos < length && is_valid_name_code_point(input[pos], pos == start)) {
                ++pos;
            }
            // No valid name code point follows ':'; in lenient mode the ':' becomes invalid_char
            // and scanning resumes just after it.
            if (pos <= start) {
                if (!tokenizing_error(start, index)) {
                    return std::unexpected(error("a pattern has a ':' without a group name"));
                }
                continue;
            }
            add(TokenType::name, pos, start, pos - start);
            continue;
        }
        // Scans a regexp group up to its matching ')' while tracking nesting depth. The contents
        // must be ASCII and may not start with '?', and any inner '(' must be followed by '?'.
        if (c == '(') {
            std::size_t depth = 1;
            std::size_t pos = index + 1;
            const std::size_t start = pos;
            bool failed = false;
            while (pos < length) {
                const char32_t r = input[pos];
                if (!is_ascii(r) || (pos == start && r == '?')) {
                    failed = true;
                    break;
                }
                // The escape pair is skipped whole, so an escaped ')' or '(' does not change the
                // depth. The escaped code point must be ASCII too.
                if (r == '\\') {
                    if (pos == length - 1 || !is_ascii(input[pos + 1])) {
                        failed = true;
                        break;
                    }
                    pos += 2;
                    continue;
                }
                if (r == ')') {
                    // On the matching ')', pos moves past it, so pos - start - 1 is the content
                    // length. For '(\d+)' at index 0, start is 1, pos ends at 5, and the value is
                    // the 3 code points '\d+'.
                    if (--depth == 0) {
                        ++pos;
                        break;
                    }
                } else if (r == '(') {
                    ++depth;
                    if (pos == length - 1 || input[pos + 1] != '?') {
                        failed = true;
                        break;
                    }
                }
                ++pos;
            }
            // Fails on a rejected code point, an unclosed group, or an empty '()' whose content
            // length is zero.
            if (failed || depth != 0 || pos - start - 1 == 0) {
                if (!tokenizing_error(start, index)) {
                    return std::unexpected(error("a pattern has an invalid regular expression group"));
                }
                continue;
            }
            add(TokenType::regexp, pos, start, pos - start - 1);
            continue;
        }
        // Every other code point, including ')' and the delimiter, is plain text.
        add_default(TokenType::character);
    }
    tokens.push_back(Token{TokenType::end, index, {}});
    return tokens;
}

// Backslash-escapes each byte that tokenize treats as syntax, so the result tokenizes back to the
// same literal text; 'a:b' becomes 'a\:b'. Non-ASCII UTF-8 bytes never match the set and pass
// through unchanged.
std::string escape_pattern_string(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (char c : input) {
        if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

// Escapes regular expression metacharacters, including '/', one byte at a time.
std::string escape_regexp_string(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (char c : input) {
        if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

// Builds the regexp for one segment: one or more characters other than those of the delimiter,
// matched lazily. With delimiter '/' this gives '[^\/]+?'.
std::string segment_wildcard_regexp(const PatternOptions& options) {
    return concat({"[^", escape_regexp_string(options.delimiter), "]+?"});
}

namespace {

bool has_valid_escapes(std::string_view re);

// Turns one token list into parts. run() consumes tokens by advancing m_index and moves m_parts
// out at the end, so an instance serves one call. Literal text gathers in m_pending and becomes
// one fixed_text part only when a group or the end forces a flush, so neighbouring literals merge.
class PartParser {
public:
    // Options and the callback are held by reference and must outlive the parser. The segment
    // wildcard is computed once so that groups equal to it can be recognized.
    PartParser(std::vector<Token> tokens, const PatternOptions& options, const EncodingCallback& encode)
        : m_tokens(std::move(tokens)), m_options(options), m_encode(encode),
          m_segment_wildcard(segment_wildcard_regexp(options)) {}

    // Each pass handles one construct. A character followed by a name and/or a regexp or '*' forms
    // a group, and that character may become its prefix. A lone character or escape joins the
    // pending text. '{...}' forms a braced part, and any other token must be the end.
    std::expected<std::vector<Part>, ParseError> run() {
        while (m_index < m_tokens.size()) {
            const Token* char_token = try_consume(TokenType::character);
            const Token* name_token = try_consume(TokenType::name);
            const Token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
            // For '/:id' with options.prefix '/', the '/' becomes the group's prefix. With any
            // other character, such as '-', it stays in the pending literal and the group has no
            // prefix.
            if (name_token != nullptr || regexp_or_wildcard != nullptr) {
                std::string prefix = char_token != nullptr ? char_token->value : std::string();
                if (!prefix.empty() && prefix != m_options.prefix) {
                    m_pending.append(prefix);
                    prefix.clear();
                }
                // Pending text is emitted before the group so the parts keep source order.
                if (auto r = flush_pending(); !r) {
                    return std::unexpected(r.error());
                }
                const Token* modifier = try_consume_modifier();
                if (auto r = add_part(prefix, name_token, regexp_or_wildcard, "", modifier); !r) {
                    return std::unexpected(r.error());
                }
                continue;
            }
            // With no group following, the consumed character is plain text, as is an escaped
            // char.
            const Token* fixed = char_token;
            if (fixed == nullptr) {
                fixed = try_consume(TokenType::escaped_char);
            }
            if (fixed != nullptr) {
                m_pending.append(fixed->value);
                continue;
            }
            // A braced part holds text, an optional name, an optional regexp or wildcard, more
            // text, then '}'. A nested '{' is not consumed here, so it ends in the missing '}'
            // error.
            if (try_consume(TokenType::open) != nullptr) {
                std::string prefix = consume_text();
                const Token* name = try_consume(TokenType::name);
                const Token* regexp = try_consume_regexp_or_wildcard(name);
                std::string suffix = consume_text();
                if (try_consume(TokenType::close) == nullptr) {
                    return std::unexpected(error("a pattern has a '{' without its '}'"));
                }
                const Token* modifier = try_consume_modifier();
                if (auto r = add_part(prefix, name, regexp, suffix, modifier); !r) {
                    return std::unexpected(r.error());
                }
                continue;
            }
            // The token fits none of the forms above. Pending text is flushed first, then anything
            // other than end, such as a stray '}' or modifier, is reported by its value.
            if (auto r = flush_pending(); !r) {
                return std::unexpected(r.error());
            }
            if (try_consume(TokenType::end) == nullptr) {
                return std::unexpected(
                    error(concat({"a pattern has an unexpected '", m_tokens[m_index].value, "'"})));
            }
        }
        return std::move(m_parts);
    }

private:
    // Returns the current token and advances only if it has the wanted type. The pointer refers
    // into m_tokens, which does not change size during parsing.
    const Token* try_consume(TokenType type) {
        if (m_index >= m_tokens.size() || m_tokens[m_index].type != type) {
            return nullptr;
        }
        return &m_tokens[m_index++];
    }
    // '*' is taken as a wildcard only when no name precedes it. In ':id*' it is therefore left for
    // try_consume_modifier and becomes zero_or_more.
    const Token* try_consume_regexp_or_wildcard(const Token* name) {
        const Token* t = try_consume(TokenType::regexp);
        if (name == nullptr && t == nullptr) {
            t = try_consume(TokenType::asterisk);
        }
        return t;
    }
    const Token* try_consume_modifier() {
        const Token* t = try_consume(TokenType::other_modifier);
        return t != nullptr ? t : try_consume(TokenType::asterisk);
    }
    // Joins the values of consecutive character and escaped_char tokens; returns empty if there
    // are none.
    std::string consume_text() {
        std::string out;
        while (true) {
            const Token* t = try_consume(TokenType::character);
            if (t == nullptr) {
                t = try_consume(TokenType::escaped_char);
            }
            if (t == nullptr) {
                return out;
            }
            out.append(t->value);
        }
    }
    // Encodes the pending literal and emits it as one fixed_text part. If the encoder fails, the
    // pending text is kept and its error is returned.
    std::expected<void, ParseError> flush_pending() {
        if (m_pending.empty()) {
            return {};
        }
        auto encoded = m_encode(m_pending);
        if (!encoded) {
            return std::unexpected(encoded.error());
        }
        m_pending.clear();
        m_parts.push_back(Part{PartType::fixed_text, std::move(*encoded), Modifier::none, {}, {}, {}});
        return {};
    }
    std::expected<void, ParseError> add_part(const std::string& prefix, const Token* name_token,
                                             const Token* regexp_or_wildcard, const std::string& suffix,
                                             const Token* modifier_token) {
        Modifier modifier = Modifier::none;
        if (modifier_token != nullptr) {
            // Any modifier token other than '?' or '*' is '+', so it maps to one_or_more.
            modifier = modifier_token->value == "?"   ? Modifier::optional
                       : modifier_token->value == "*" ? Modifier::zero_or_more
                                                      : Modifier::one_or_more;
        }
        // With no group and no modifier, as in '{abc}', the text just joins the pending literal.
        // Here the suffix scan found nothing, so all the text is in prefix.
        if (name_token == nullptr && regexp_or_wildcard == nullptr && modifier == Modifier::none) {
            m_pending.append(prefix);
            return {};
        }
        if (auto r = flush_pending(); !r) {
            return r;
        }
        // Modified text with no group, such as '{abc}?', becomes its own fixed_text part carrying
        // the modifier. '{}?' adds nothing.
        if (name_token == nullptr && regexp_or_wildcard == nullptr) {
            if (prefix.empty()) {
                return {};
            }
            auto encoded = m_encode(prefix);
            if (!encoded) {
                return std::unexpected(encoded.error());
            }
            m_parts.push_back(Part{PartType::fixed_text, std::move(*encoded), modifier, {}, {}, {}});
            return {};
        }
        // A name with no regexp matches one segment, '*' maps to the full wildcard, and a regexp
        // token supplies its own text.
        std::string regexp_value;
        if (regexp_or_wildcard == nullptr) {
            regexp_value = m_segment_wildcard;
        } else if (regexp_or_wildcard->type == TokenType::asterisk) {
            regexp_value = full_wildcard_regexp;
        } else {
            regexp_value = regexp_or_wildcard->value;
        }
        PartType type = PartType::regexp;
        if (regexp_or_wildcard != nullptr && regexp_or_wildcard->type == TokenType::regexp &&
            !has_valid_escapes(regexp_value)) {
            return std::unexpected(
                error(concat({"a pattern has an invalid escape in '(", regexp_value, ")'"})));
        }
        // A regexp spelled exactly like a wildcard is stored as that wildcard type with an empty
        // value. So ':id' and ':id' followed by the segment regexp in parentheses give the same
        // part.
        if (regexp_value == m_segment_wildcard) {
            type = PartType::segment_wildcard;
            regexp_value.clear();
        } else if (regexp_value == full_wildcard_regexp) {
            type = PartType::full_wildcard;
            regexp_value.clear();
        }
        std::string name;
        if (name_token != nullptr) {
            name = name_token->value;
        } else {
            // Unnamed groups are named '0', '1', ... in order; the counter advances only for them.
            name = std::to_string(m_next_numeric_name++);
        }
        // Each new group is compared with every earlier group part, so names must be unique across
        // the whole pattern.
        for (const Part& p : m_parts) {
            if (p.type != PartType::fixed_text && p.name == name) {
                return std::unexpected(error(concat({"a pattern repeats the group name '", name, "'"})));
            }
        }
        auto encoded_prefix = m_encode(prefix);
        if (!encoded_prefix) {
            return std::unexpected(encoded_prefix.error());
        }
        auto encoded_suffix = m_encode(suffix);
        if (!encoded_suffix) {
            return std::unexpected(encoded_suffix.error());
        }
        m_parts.push_back(Part{type, std::move(regexp_value), modifier, std::move(name),
                               std::move(*encoded_prefix), std::move(*encoded_suffix)});
        return {};
    }

    std::vector<Token> m_tokens;
    // Held by reference, as is m_encode, so the caller's objects must stay alive while run()
    // executes.
    const PatternOptions& m_options;
    const EncodingCallback& m_encode;
    std::string m_segment_wildcard;
    std::vector<Part> m_parts;
    // Literal text not yet emitted; it is encoded as one unit when flushed.
    std::string m_pending;
    // Index of the next unconsumed token in m_tokens.
    std::size_t m_index = 0;
    std::size_t m_next_numeric_name = 0;
};

// Regular expressions here follow the strict (Unicode-aware) ECMAScript grammar, where escaping
// a character that has no escape meaning is an error; std::regex would accept it silently.
bool has_valid_escapes(std::string_view re) {
    // Scans once, tracking whether the position is inside a '[...]' class. Each backslash must be
    // followed by a character from the allowed set, or by '-' inside a class. '\d+' and '[a\-z]'
    // pass; '\a', '\-' outside a class and a trailing backslash fail. An escaped ']' is skipped by
    // ++i, so it does not end the class.
    bool in_class = false;
    for (std::size_t i = 0; i < re.size(); ++i) {
        const char c = re[i];
        if (c == '[') {
            in_class = true;
        } else if (c == ']') {
            in_class = false;
        } else if (c == '\\') {
            if (i + 1 >= re.size()) {
                return false;
            }
            const char e = re[++i];
            if (std::string_view("^$\\.*+?()[]{}|/dDwWsSbBfnrtv0123456789cxukpP").find(e) ==
                    std::string_view::npos &&
                !(in_class && e == '-')) {
                return false;
            }
        }
    }
    return true;
}

// Gives the text of each modifier, empty for none, so appending it after a group is always valid.
std::string_view modifier_text(Modifier m) noexcept {
    switch (m) {
    case Modifier::optional:
        return "?";
    case Modifier::zero_or_more:
        return "*";
    case Modifier::one_or_more:
        return "+";
    case Modifier::none:
        break;
    }
    return "";
}

} // namespace

std::expected<std::vector<Part>, ParseError>
parse_pattern_string(std::string_view input, const PatternOptions& options, const EncodingCallback& encode) {
    // The strict policy makes any malformed construct an error instead of an invalid_char token.
    auto tokens = tokenize(to_code_points(input), TokenizePolicy::strict);
    if (!tokens) {
        return std::unexpected(tokens.error());
    }
    return PartParser(std::move(*tokens), options, encode).run();
}

// Builds one regexp anchored with '^' and '$' and refills names with each group's name in capture
// order. Fixed text is escaped. Each group is one capture, with its prefix and suffix outside it.
// A segment group named id with prefix '/' and no modifier gives '(?:\/([^\/]+?))'.
std::string generate_regexp(const std::vector<Part>& parts, const PatternOptions& options,
                            std::vector<std::string>& names) {
    std::string result = "^";
    names.clear();
    const std::string segment = segment_wildcard_regexp(options);
    for (const Part& part : parts) {
        const std::string_view modifier = modifier_text(part.modifier);
        if (part.type == PartType::fixed_text) {
            if (part.modifier == Modifier::none) {
                result += escape_regexp_string(part.value);
            } else {
                result += concat({"(?:", escape_regexp_string(part.value), ")"});
                result += modifier;
            }
            continue;
        }
        names.push_back(part.name);
        std::string value = part.value;
        if (part.type == PartType::segment_wildcard) {
            value = segment;
        } else if (part.type == PartType::full_wildcard) {
            value = full_wildcard_regexp;
        }
        // A part that matches at most once can take its modifier directly after the group.
        const bool single = part.modifier == Modifier::none || part.modifier == Modifier::optional;
        if (part.prefix.empty() && part.suffix.empty()) {
            if (single) {
                result += concat({"(", value, ")"});
                result += modifier;
            } else {
                // A repeating group with no prefix or suffix puts the modifier inside the capture,
                // as in '((?:x)+)', so one capture holds every repetition.
                result += concat({"((?:", value, ")"});
                result += modifier;
                result += ")";
            }
            continue;
        }
        const std::string prefix = escape_regexp_string(part.prefix);
        const std::string suffix = escape_regexp_string(part.suffix);
        if (single) {
            result += concat({"(?:", prefix, "(", value, ")", suffix, ")"});
            result += modifier;
            continue;
        }
        // A repeating group with a prefix or suffix captures the first value plus each further
        // suffix, prefix and value run. With prefix '/' and suffix empty, '/a/b' captures 'a/b'.
        // The outer group is made optional only for zero_or_more.
        result +=
            concat({"(?:", prefix, "((?:", value, ")(?:", suffix, prefix, "(?:", value, "))*)", suffix, ")"});
        if (part.modifier == Modifier::zero_or_more) {
            result += "?";
        }
    }
    result += "$";
    return result;
}

// Writes parts back as pattern text, adding braces and backslashes only where the plain form would
// parse differently. Generated numeric names are left out. Groups are written as ':name', as '*',
// or as a parenthesized regexp.
std::string generate_pattern_string(const std::vector<Part>& parts, const PatternOptions& options) {
    std::string result;
    const std::string segment = segment_wildcard_regexp(options);
    auto first_code_point = [](std::string_view s) -> char32_t {
        const auto cps = to_code_points(s);
        return cps.empty() ? 0 : cps.front();
    };
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& part = parts[i];
        const Part* previous = i > 0 ? &parts[i - 1] : nullptr;
        const Part* next = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
        const std::string_view modifier = modifier_text(part.modifier);
        if (part.type == PartType::fixed_text) {
            if (part.modifier == Modifier::none) {
                result += escape_pattern_string(part.value);
            } else {
                result += concat({"{", escape_pattern_string(part.value), "}"});
                result += modifier;
            }
            continue;
        }
        // A name beginning with a digit was generated for an unnamed group and is not written.
        const bool custom_name = !part.name.empty() && !(part.name[0] >= '0' && part.name[0] <= '9');
        // A suffix, or a prefix other than options.prefix, can only be expressed inside braces.
        bool needs_grouping = !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix);
        if (!needs_grouping && custom_name && part.type == PartType::segment_wildcard &&
            part.modifier == Modifier::none && next != nullptr && next->prefix.empty() &&
            next->suffix.empty()) {
            // A bare ':id' followed by text 'x' would read back as ':idx', so braces are needed.
            // Likewise ':id' followed by an unnamed group would read back with that group's regexp
            // attached to the name.
            if (next->type == PartType::fixed_text) {
                needs_grouping =
                    !next->value.empty() && is_valid_name_code_point(first_code_point(next->value), false);
            } else {
                needs_grouping = !next->name.empty() && next->name[0] >= '0' && next->name[0] <= '9';
            }
        }
        // Text ending in options.prefix just before a group with no prefix would become that
        // group's prefix on reparse. With prefix '/', text '/' and ':id' are written as '/{:id}'
        // to keep them apart.
        if (!needs_grouping && part.prefix.empty() && previous != nullptr &&
            previous->type == PartType::fixed_text && !previous->value.empty() && !options.prefix.empty() &&
            previous->value.ends_with(options.prefix)) {
            needs_grouping = true;
        }
        if (needs_grouping) {
            result += "{";
        }
        result += escape_pattern_string(part.prefix);
        if (custom_name) {
            result += concat({":", part.name});
        }
        if (part.type == PartType::regexp) {
            result += concat({"(", part.value, ")"});
        } else if (part.type == PartType::segment_wildcard && !custom_name) {
            result += concat({"(", segment, ")"});
        } else if (part.type == PartType::full_wildcard) {
            // An unnamed full wildcard is written as '*' only where that reads back the same.
            // Right after an unmodified group, '*' would be taken as that group's modifier, so the
            // regexp form is used there.
            if (!custom_name &&
                (previous == nullptr || previous->type == PartType::fixed_text ||
                 previous->modifier != Modifier::none || needs_grouping || !part.prefix.empty())) {
                result += "*";
            } else {
                result += "(";
                result += full_wildcard_regexp;
                result += ")";
            }
        }
        // escape_pattern_string leaves letters alone, so a suffix starting with a name code point
        // would extend the name. A backslash keeps it literal.
        if (part.type == PartType::segment_wildcard && custom_name && !part.suffix.empty() &&
            is_valid_name_code_point(first_code_point(part.suffix), false)) {
            result += "\\";
        }
        result += escape_pattern_string(part.suffix);
        if (needs_grouping) {
            result += "}";
        }
        // The modifier goes after the closing brace so it applies to the whole part.
        result += modifier;
    }
    return result;
}

} // namespace vonu::url::detail

/*
 * Compiles URL patterns into eight components (protocol, username, password, hostname, port,
 * pathname, search, hash), each a CompiledComponent that holds the parsed parts, the normalised
 * pattern text and the group names, and matches either directly over the parts or through
 * std::regex. A pattern comes either from an init struct or from a constructor string turned into
 * one; process_init fills components in from a base URL, missing ones become "*", and each
 * component is parsed with its own canonicalising callback and delimiter options. test and exec
 * turn a Url or an init into eight input strings and match them component by component, and exec
 * also collects the named groups.
 */
#include "vonu/url/url_pattern.hpp"

#include "constructor_string.hpp"
#include "pattern_parser.hpp"
#include "url_internal.hpp"

#include <regex>

namespace vonu::url {
namespace detail {

// One compiled component. names lists the group names in capture order, with one slot for each
// non-fixed-text part; delimiter holds the first-code-point delimiter from the options that
// segment wildcards may not cross.
struct CompiledComponent {
    std::string pattern;
    std::vector<Part> parts;
    std::vector<std::string> names;
    std::string delimiter;
    bool has_regexp_groups = false;
    bool ignore_case = false;
    // Parts that only need literal comparison and wildcards are matched directly, with the same
    // backtracking order as the regular expression would use; others go through std::regex.
    bool use_regex = false;
    std::regex regex;
    // For each part index, the length that the parts from there on always take when all of them
    // are plain text; a wildcard before such a tail has one possible end.
    std::vector<std::optional<std::size_t>> fixed_tail;

    using Captures = std::vector<std::optional<std::string_view>>;

    bool match(std::string_view input, Captures* captures) const;

private:
    bool literal_at(std::string_view input, std::size_t pos, std::string_view literal) const;
    bool match_parts(std::string_view input, std::size_t part, std::size_t pos, std::size_t group,
                     Captures* captures) const;
};

// Precondition: pos <= input.size(). The function returns false when the literal does not fit in
// the rest of the input, and with ignore_case it folds only ASCII letters; other bytes must be
// equal.
bool CompiledComponent::literal_at(std::string_view input, std::size_t pos, std::string_view literal) const {
    if (input.size() - pos < literal.size()) {
        return false;
    }
    if (!ignore_case) {
        return input.compare(pos, literal.size(), literal) == 0;
    }
    for (std::size_t i = 0; i < literal.size(); ++i) {
        char a = input[pos + i];
        char b = literal[i];
        a = a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a;
        b = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : b;
        if (a != b) {
            return false;
        }
    }
    return true;
}

// Matches the parts recursively with backtracking: part_index is the next part to match, pos the
// input offset, and group the capture slot of the next non-fixed part. A match succeeds only when
// every part is consumed exactly at the end of the input. A capture is written only after the rest
// of the parts has matched, so failed branches leave nothing behind.
bool CompiledComponent::match_parts(std::string_view input, std::size_t part_index, std::size_t pos,
                                    std::size_t group, Captures* captures) const {
    if (part_index == parts.size()) {
        return pos == input.size();
    }
    const Part& part = parts[part_index];
    if (part.type == PartType::fixed_text) {
        if (literal_at(input, pos, part.value) &&
            match_parts(input, part_index + 1, pos + part.value.size(), group, captures)) {
            return true;
        }
        // Optional fixed text that does not fit here is skipped, keeping the same position and
        // group.
        return part.modifier == Modifier::optional &&
               match_parts(input, part_index + 1, pos, group, captures);
    }
    // Every non-fixed part moves the group index on by one, whether it takes text or is skipped.
    const bool optional = part.modifier == Modifier::optional || part.modifier == Modifier::zero_or_more;
    if (literal_at(input, pos, part.prefix)) {
        const std::size_t begin = pos + part.prefix.size();
        auto try_end = [&](std::size_t end) {
            // An optional group that would match nothing does not count as taking part.
            if (optional && end + part.suffix.size() == pos) {
                return false;
            }
            if (!literal_at(input, end, part.suffix) ||
                !match_parts(input, part_index + 1, end + part.suffix.size(), group + 1, captures)) {
                return false;
            }
            if (captures != nullptr) {
                (*captures)[group] = input.substr(begin, end - begin);
            }
            return true;
        };
        // fixed_tail has parts.size() + 1 slots, so part_index + 1 is always in range.
        const auto& tail = fixed_tail[part_index + 1];
        if (tail) {
            // With a fixed tail, the only possible end is input.size() minus the tail and the
            // suffix. Example: parts [segment wildcard, ".html"] on "index.html" give tail 5 and
            // end 5, so the group captures "index".
            const std::size_t rest = *tail + part.suffix.size();
            if (input.size() >= begin + rest) {
                const std::size_t end = input.size() - rest;
                // A segment wildcard must take at least one byte and must not contain the
                // delimiter; a full wildcard may be empty.
                bool fits = part.type == PartType::full_wildcard || end > begin;
                if (fits && part.type == PartType::segment_wildcard && !delimiter.empty()) {
                    fits = input.substr(begin, end - begin).find(delimiter[0]) == std::string_view::npos;
                }
                if (fits && try_end(end)) {
                    return true;
                }
            }
        } else if (part.type == PartType::full_wildcard) {
            // A full wildcard tries the longest take first, from input.size() down to begin.
            for (std::size_t end = input.size() + 1; end-- > begin;) {
                if (try_end(end)) {
                    return true;
                }
            }
        } else {
            // A segment wildcard tries the shortest take first and stops at the first delimiter
            // byte, since no longer take could avoid it.
            for (std::size_t end = begin + 1; end <= input.size(); ++end) {
                if (!delimiter.empty() && input[end - 1] == delimiter[0]) {
                    break;
                }
                if (try_end(end)) {
                    return true;
                }
            }
        }
    }
    // Skipping an optional part overwrites any capture for its slot with nullopt.
    if (optional && match_parts(input, part_index + 1, pos, group + 1, captures)) {
        if (captures != nullptr) {
            (*captures)[group] = std::nullopt;
        }
        return true;
    }
    return false;
}

bool CompiledComponent::match(std::string_view input, Captures* captures) const {
    if (captures != nullptr) {
        // Captures are reset to one absent slot per name, so slots of parts that take no part in
        // the match stay nullopt.
        captures->assign(names.size(), std::nullopt);
    }
    if (!use_regex) {
        return match_parts(input, 0, 0, 0, captures);
    }
    std::cmatch m;
    // regex_match requires the whole input to match. Submatch i + 1 holds group i, and captures
    // are views into input, so they are valid only while input is.
    if (!std::regex_match(input.data(), input.data() + input.size(), m, regex)) {
        return false;
    }
    if (captures != nullptr) {
        for (std::size_t i = 0; i < names.size() && i + 1 < m.size(); ++i) {
            if (m[i + 1].matched) {
                (*captures)[i] =
                    std::string_view(m[i + 1].first, static_cast<std::size_t>(m[i + 1].length()));
            }
        }
    }
    return true;
}

namespace {

using Expected = std::expected<std::string, ParseError>;

ParseError error(std::string message) {
    return ParseError{std::move(message)};
}

// An https URL with a host and a root path, so the hostname, port and path state overrides act on
// a special URL that has an authority.
UrlRecord dummy_record() {
    UrlRecord r;
    r.scheme = "https";
    r.host = "dummy.invalid";
    r.host_kind = HostKind::domain;
    r.path = "/";
    return r;
}

Expected canonicalize_protocol(std::string_view value) {
    if (value.empty()) {
        return std::string();
    }
    std::string input(value);
    input += "://dummy.invalid/";
    UrlRecord r;
    if (!basic_parse(input, nullptr, r)) {
        return std::unexpected(error(concat({"invalid protocol '", value, "'"})));
    }
    return std::move(r.scheme);
}

Expected canonicalize_userinfo(std::string_view value) {
    // Percent-encodes with the userinfo set; this never fails.
    std::string out;
    percent_encode_append(out, value, EncodeSet::userinfo);
    return out;
}

Expected canonicalize_hostname(std::string_view value) {
    if (value.empty()) {
        return std::string();
    }
    // Text that would end the host early ("/", "#", ...) is refused instead of cut off.
    for (char c : value.starts_with('[') ? std::string_view() : value) {
        // The explicit length 14 keeps the leading NUL in the list of refused characters. Values
        // that start with '[' skip this check and are left to the host parser as IPv6 literals.
        if (std::string_view("\0 #/:<>?@[\\]^|", 14).find(c) != std::string_view::npos) {
            return std::unexpected(error(concat({"invalid hostname '", value, "'"})));
        }
    }
    UrlRecord r = dummy_record();
    if (!basic_parse(value, nullptr, r, State::hostname)) {
        return std::unexpected(error(concat({"invalid hostname '", value, "'"})));
    }
    return std::move(r.host);
}

// Accepts only hex digits, brackets and colons, and lower-cases letters: "[::AB]" becomes
// "[::ab]".
Expected canonicalize_ipv6_hostname(std::string_view value) {
    std::string out;
    for (char c : value) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '[' && c != ']' && c != ':') {
            return std::unexpected(error(concat({"invalid IPv6 hostname '", value, "'"})));
        }
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    }
    return out;
}

Expected canonicalize_port(std::string_view value, std::optional<std::string_view> protocol) {
    if (value.empty()) {
        return std::string();
    }
    UrlRecord r = dummy_record();
    // The scheme is set so that the parser can compare the port with the scheme's default; a port
    // left at -1 afterwards comes back as empty text.
    r.scheme = protocol ? std::string(*protocol) : std::string();
    if (!basic_parse(value, nullptr, r, State::port)) {
        return std::unexpected(error(concat({"invalid port '", value, "'"})));
    }
    return r.port >= 0 ? std::to_string(r.port) : std::string();
}

Expected canonicalize_pathname(std::string_view value) {
    if (value.empty()) {
        return std::string();
    }
    const bool leading_slash = value.front() == '/';
    // A relative value gets "/-" in front so that the path-start state parses it as a path whose
    // first segment is never a lone dot segment ("../x" becomes "/-../x"). The two bytes are
    // removed afterwards, so "foo" canonicalises to "foo".
    std::string input = leading_slash ? std::string() : std::string("/-");
    input.append(value);
    UrlRecord r = dummy_record();
    r.path.clear();
    if (!basic_parse(input, nullptr, r, State::path_start)) {
        return std::unexpected(error(concat({"invalid pathname '", value, "'"})));
    }
    if (!leading_slash) {
        r.path.erase(0, 2);
    }
    return std::move(r.path);
}

Expected canonicalize_opaque_pathname(std::string_view value) {
    if (value.empty()) {
        return std::string();
    }
    // A fresh record marked opaque, so the opaque-path state writes the value into r.path as an
    // opaque path.
    UrlRecord r;
    r.opaque_path = true;
    if (!basic_parse(value, nullptr, r, State::opaque_path)) {
        return std::unexpected(error(concat({"invalid pathname '", value, "'"})));
    }
    return std::move(r.path);
}

Expected canonicalize_search(std::string_view value) {
    if (value.empty()) {
        return std::string();
    }
    UrlRecord r;
    // The query state appends to r.query, which must be marked present for the result to count.
    r.has_query = true;
    if (!basic_parse(value, nullptr, r, State::query)) {
        return std::unexpected(error(concat({"invalid search '", value, "'"})));
    }
    return std::move(r.query);
}

Expected canonicalize_hash(std::string_view value) {
    if (value.empty()) {
        return std::string();
    }
    UrlRecord r;
    // As with search, the fragment state appends to r.fragment, which is marked present first.
    r.has_fragment = true;
    if (!basic_parse(value, nullptr, r, State::fragment)) {
        return std::unexpected(error(concat({"invalid hash '", value, "'"})));
    }
    return std::move(r.fragment);
}

enum class InitType : std::uint8_t { pattern, url };

// When building a pattern, text taken from a base URL is escaped so that its characters match
// literally instead of being read as pattern syntax.
std::string process_base_string(std::string_view input, InitType type) {
    return type == InitType::pattern ? escape_pattern_string(input) : std::string(input);
}

// A pathname is absolute when it starts with '/'; in patterns, "\/" and "{/" also count, since
// both start with a literal slash.
bool is_absolute_pathname(std::string_view input, InitType type) {
    if (input.empty()) {
        return false;
    }
    if (input[0] == '/') {
        return true;
    }
    if (type == InitType::url || input.size() < 2) {
        return false;
    }
    return (input[0] == '\\' || input[0] == '{') && input[1] == '/';
}

// Fills in components from the base URL and canonicalises (for URLs) what the init gives.
std::expected<UrlPatternInit, ParseError> process_init(const UrlPatternInit& init, InitType type,
                                                       std::optional<std::string> default_value) {
    // URL inputs pass an empty default, so components that neither the init nor the base supplies
    // are matched as empty strings.
    UrlPatternInit result;
    if (default_value) {
        for (auto* c : {&result.protocol, &result.username, &result.password, &result.hostname, &result.port,
                        &result.pathname, &result.search, &result.hash}) {
            *c = *default_value;
        }
    }
    std::optional<Url> base;
    if (init.base_url) {
        auto parsed = parse(*init.base_url);
        if (!parsed) {
            return std::unexpected(error(concat({"invalid base URL '", *init.base_url, "'"})));
        }
        base = std::move(*parsed);
        const bool p = init.protocol.has_value();
        const bool h = init.hostname.has_value();
        const bool po = init.port.has_value();
        const bool pa = init.pathname.has_value();
        const bool s = init.search.has_value();
        const bool ha = init.hash.has_value();
        if (!p) {
            result.protocol = process_base_string(base->scheme_view(), type);
        }
        // Username and password are taken from the base only for URL inputs, never for patterns.
        if (type != InitType::pattern && !p && !h && !po && !init.username) {
            result.username = process_base_string(base->username_view(), type);
        }
        if (type != InitType::pattern && !p && !h && !po && !init.username && !init.password) {
            result.password = process_base_string(base->password_view(), type);
        }
        if (!p && !h) {
            result.hostname = process_base_string(base->hostname_view(), type);
        }
        if (!p && !h && !po) {
            // The base port is copied as it is, without escaping or canonicalising.
            result.port = std::string(base->port_view());
        }
        if (!p && !h && !po && !pa) {
            result.pathname = process_base_string(base->pathname_view(), type);
        }
        if (!p && !h && !po && !pa && !s) {
            result.search = process_base_string(base->query_view(), type);
        }
        if (!p && !h && !po && !pa && !s && !ha) {
            result.hash = process_base_string(base->fragment_view(), type);
        }
    }
    const bool pattern = type == InitType::pattern;
    if (init.protocol) {
        std::string_view v = *init.protocol;
        // A trailing ':' is dropped, so "https:" and "https" give the same protocol.
        if (v.ends_with(':')) {
            v.remove_suffix(1);
        }
        if (pattern) {
            result.protocol = std::string(v);
        } else if (auto c = canonicalize_protocol(v)) {
            result.protocol = std::move(*c);
        } else {
            return std::unexpected(c.error());
        }
    }
    // In pattern mode the text is kept as written and canonicalised later, part by part, by
    // compile_component's callback; for URL inputs it is canonicalised here, and the first error
    // is returned.
    auto apply =
        [&](const std::optional<std::string>& in, std::optional<std::string>& out,
            const std::function<Expected(std::string_view)>& canon) -> std::expected<void, ParseError> {
        if (!in) {
            return {};
        }
        if (pattern) {
            out = *in;
            return {};
        }
        auto c = canon(*in);
        if (!c) {
            return std::unexpected(c.error());
        }
        out = std::move(*c);
        return {};
    };
    if (auto r = apply(init.username, result.username, canonicalize_userinfo); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = apply(init.password, result.password, canonicalize_userinfo); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = apply(init.hostname, result.hostname, canonicalize_hostname); !r) {
        return std::unexpected(r.error());
    }
    // Taken after the protocol is settled, so the port is canonicalised against the protocol from
    // the init or from the base.
    const std::optional<std::string> protocol = result.protocol;
    auto port_canon = [&protocol](std::string_view v) {
        return canonicalize_port(v, protocol ? std::optional<std::string_view>(*protocol) : std::nullopt);
    };
    if (auto r = apply(init.port, result.port, port_canon); !r) {
        return std::unexpected(r.error());
    }
    if (init.pathname) {
        std::string pathname = *init.pathname;
        // A relative pathname is resolved against the directory of the base path: base "/a/b" and
        // pathname "c" give "/a/c". A base with an opaque path is not used for this.
        if (base && !base->has_opaque_path() && !is_absolute_pathname(pathname, type)) {
            const std::string base_path = process_base_string(base->pathname_view(), type);
            const auto slash = base_path.rfind('/');
            if (slash != std::string::npos) {
                pathname = base_path.substr(0, slash + 1) + pathname;
            }
        }
        if (pattern) {
            result.pathname = std::move(pathname);
        } else {
            // A missing, empty or special protocol gets the hierarchical path rules; any other
            // protocol gets the opaque-path rules.
            const bool special_or_empty = !protocol || protocol->empty() || is_special_scheme(*protocol);
            auto c =
                special_or_empty ? canonicalize_pathname(pathname) : canonicalize_opaque_pathname(pathname);
            if (!c) {
                return std::unexpected(c.error());
            }
            result.pathname = std::move(*c);
        }
    }
    // Drops one leading '?' or '#' before the search or hash is stored or canonicalised.
    auto strip = [](const std::optional<std::string>& v, char lead) -> std::optional<std::string> {
        if (!v) {
            return std::nullopt;
        }
        return v->starts_with(lead) ? v->substr(1) : *v;
    };
    if (auto r = apply(strip(init.search, '?'), result.search, canonicalize_search); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = apply(strip(init.hash, '#'), result.hash, canonicalize_hash); !r) {
        return std::unexpected(r.error());
    }
    return result;
}

PatternOptions default_options() {
    return PatternOptions{};
}
// In hostnames '.' separates segments and there is no implicit prefix; in pathnames '/' is both
// the delimiter and the prefix of named groups.
PatternOptions hostname_options() {
    return PatternOptions{".", "", false};
}
PatternOptions pathname_options() {
    return PatternOptions{"/", "/", false};
}

// libstdc++ reads a repetition count ("{n,m}") or a back-reference number into a long without
// checking for overflow; longer numbers than any useful one are refused before it sees them.
bool has_oversized_number(std::string_view re) {
    // A digit run starts after a '\' or a '{'; inside braces a ',' starts a new count, so each
    // bound of "{n,m}" is checked on its own. "{1234567890}" is refused, while "{1,123456789}"
    // passes.
    constexpr std::size_t max_digits = 9;
    for (std::size_t i = 0; i < re.size(); ++i) {
        const bool escape = re[i] == '\\';
        if (!escape && re[i] != '{') {
            continue;
        }
        std::size_t digits = 0;
        for (std::size_t j = i + 1; j < re.size(); ++j) {
            if (re[j] >= '0' && re[j] <= '9') {
                if (++digits > max_digits) {
                    return true;
                }
            } else if (re[j] == ',' && !escape) {
                digits = 0;
            } else {
                break;
            }
        }
        // The character after a backslash is skipped, so an escaped '{' does not start a count.
        if (escape) {
            ++i;
        }
    }
    return false;
}

std::expected<std::shared_ptr<const CompiledComponent>, ParseError>
compile_component(std::string_view input, const EncodingCallback& encode, const PatternOptions& options) {
    // Parse errors, including those from the encoding callback, are returned unchanged.
    auto parts = parse_pattern_string(input, options, encode);
    if (!parts) {
        return std::unexpected(parts.error());
    }
    auto c = std::make_shared<CompiledComponent>();
    c->parts = std::move(*parts);
    c->ignore_case = options.ignore_case;
    c->delimiter = options.delimiter;
    // A repeated full wildcard takes what a single one takes, with the same group (the direct
    // matcher below treats it so too), and a repeated segment without prefix or suffix takes any
    // run of non-delimiters. Written as repetitions they nest one unbounded loop in another, which
    // the regular expression engine explores in exponential time.
    std::vector<Part> regexp_parts = c->parts;
    for (Part& p : regexp_parts) {
        const bool repeated = p.modifier == Modifier::zero_or_more || p.modifier == Modifier::one_or_more;
        // Such a segment becomes a regexp part of one or more non-delimiter characters, with the
        // modifier folded into the character class ("*" or "+").
        if (p.type == PartType::segment_wildcard && repeated && p.prefix.empty() && p.suffix.empty()) {
            p.type = PartType::regexp;
            p.value = concat({"[^", escape_regexp_string(options.delimiter), "]",
                              p.modifier == Modifier::zero_or_more ? "*" : "+"});
            p.modifier = Modifier::none;
            continue;
        }
        if (p.type != PartType::full_wildcard) {
            continue;
        }
        // A one-or-more full wildcard, and a zero-or-more one without prefix or suffix, become a
        // plain wildcard; a zero-or-more one with a prefix or suffix becomes optional.
        if (p.modifier == Modifier::one_or_more ||
            (p.modifier == Modifier::zero_or_more && p.prefix.empty() && p.suffix.empty())) {
            p.modifier = Modifier::none;
        } else if (p.modifier == Modifier::zero_or_more) {
            p.modifier = Modifier::optional;
        }
    }
    // The regular expression comes from the rewritten parts, while fixed_tail, the pattern text
    // and the direct matcher use the parts as parsed.
    std::string source = generate_regexp(regexp_parts, options, c->names);
    // Filled from right to left: the end slot is 0, and a slot gets a value only when its part is
    // unmodified fixed text and everything after it is fixed too. Example: [wildcard, "/a", "/b"]
    // gives [none, 4, 2, 0].
    c->fixed_tail.assign(c->parts.size() + 1, std::nullopt);
    c->fixed_tail[c->parts.size()] = 0;
    for (std::size_t i = c->parts.size(); i-- > 0;) {
        const Part& p = c->parts[i];
        if (p.type == PartType::fixed_text && p.modifier == Modifier::none && c->fixed_tail[i + 1]) {
            c->fixed_tail[i] = *c->fixed_tail[i + 1] + p.value.size();
        }
    }
    c->pattern = generate_pattern_string(c->parts, options);
    for (const Part& p : c->parts) {
        if (p.type == PartType::regexp) {
            c->has_regexp_groups = true;
        }
        // Any regexp group forces std::regex; so does a repeated segment wildcard, while a
        // repeated full wildcard does not.
        if (p.type == PartType::regexp) {
            c->use_regex = true;
        } else if (p.modifier == Modifier::zero_or_more || p.modifier == Modifier::one_or_more) {
            // A repeated full wildcard matches what a single one matches ("/**" is "/*"), and its
            // group spans the same text; repeated segments need the regular expression.
            c->use_regex = c->use_regex || p.type != PartType::full_wildcard;
        }
    }
    if (c->use_regex) {
        // "[^]" (any character) is JavaScript-only syntax.
        for (std::size_t at = source.find("[^]"); at != std::string::npos; at = source.find("[^]", at)) {
            source.replace(at, 3, "[\\s\\S]");
        }
        // Checked before std::regex ever sees the source.
        if (has_oversized_number(source)) {
            return std::unexpected(
                error(concat({"invalid regular expression in '", input, "': a number is too large"})));
        }
        // A regex_error becomes a ParseError that names the component's pattern text.
        try {
            auto flags = std::regex::ECMAScript;
            if (options.ignore_case) {
                flags |= std::regex::icase;
            }
            c->regex = std::regex(source, flags);
        } catch (const std::regex_error& e) {
            return std::unexpected(
                error(concat({"invalid regular expression in '", input, "': ", e.what()})));
        }
    }
    return std::shared_ptr<const CompiledComponent>(std::move(c));
}

constexpr std::string_view special_schemes[] = {"ftp", "file", "http", "https", "ws", "wss"};

// True when the protocol pattern matches any special scheme name; "http*" does, "foo" does not.
bool matches_special_scheme(const CompiledComponent& protocol) {
    for (std::string_view s : special_schemes) {
        if (protocol.match(s, nullptr)) {
            return true;
        }
    }
    return false;
}

// Takes the hostname for an IPv6 pattern when it starts with '[', or with "{[" or "\[".
bool is_ipv6_hostname_pattern(std::string_view s) {
    if (s.size() < 2) {
        return false;
    }
    return s[0] == '[' || ((s[0] == '{' || s[0] == '\\') && s[1] == '[');
}

// Compiles the protocol text on its own and reports whether it can match a special scheme; a
// compile error is passed on.
std::expected<bool, ParseError> protocol_pattern_is_special(std::string_view protocol) {
    auto c = compile_component(protocol, canonicalize_protocol, default_options());
    if (!c) {
        return std::unexpected(c.error());
    }
    return matches_special_scheme(**c);
}

} // namespace
} // namespace detail

using detail::CompiledComponent;

// Builds a pattern in a fixed order: process the init as a pattern (base text escaped, nothing
// canonicalised yet), default missing components to "*", drop a port equal to the special scheme's
// default, then compile protocol, username, password, hostname, port, pathname, search and hash.
// The first error stops all later steps. The pathname options depend on whether the compiled
// protocol can match a special scheme.
std::expected<UrlPattern, ParseError> UrlPattern::compile(const UrlPatternInit& init,
                                                          UrlPatternOptions options) {
    auto processed = detail::process_init(init, detail::InitType::pattern, std::nullopt);
    if (!processed) {
        return std::unexpected(processed.error());
    }
    UrlPatternInit& p = *processed;
    for (auto* c :
         {&p.protocol, &p.username, &p.password, &p.hostname, &p.port, &p.pathname, &p.search, &p.hash}) {
        if (!*c) {
            *c = "*";
        }
    }
    // Example: protocol "https" with port "443" becomes an empty port pattern; a different port is
    // kept as it is.
    if (detail::is_special_scheme(*p.protocol) &&
        *p.port == std::to_string(detail::default_port(*p.protocol))) {
        p.port = "";
    }
    UrlPattern pattern;
    auto set = [&](UrlComponent which, std::string_view text, const detail::EncodingCallback& encode,
                   const detail::PatternOptions& o) -> std::expected<void, ParseError> {
        auto c = detail::compile_component(text, encode, o);
        if (!c) {
            return std::unexpected(c.error());
        }
        pattern.m_components[static_cast<std::size_t>(which)] = std::move(*c);
        return {};
    };
    using detail::default_options;
    std::expected<void, ParseError> r =
        set(UrlComponent::protocol, *p.protocol, detail::canonicalize_protocol, default_options());
    if (r) {
        r = set(UrlComponent::username, *p.username, detail::canonicalize_userinfo, default_options());
    }
    if (r) {
        r = set(UrlComponent::password, *p.password, detail::canonicalize_userinfo, default_options());
    }
    if (r) {
        r = set(UrlComponent::hostname, *p.hostname,
                detail::is_ipv6_hostname_pattern(*p.hostname)
                    ? detail::EncodingCallback(detail::canonicalize_ipv6_hostname)
                    : detail::EncodingCallback(detail::canonicalize_hostname),
                detail::hostname_options());
    }
    if (r) {
        // A port written as plain text is compared with the protocol's default port once
        // canonical ("80 " is "80"); a port pattern with syntax is left alone.
        if (detail::is_special_scheme(*p.protocol) &&
            p.port->find_first_of("{}()*:?+\\") == std::string::npos) {
            auto canonical = detail::canonicalize_port(*p.port, *p.protocol);
            if (!canonical) {
                return std::unexpected(canonical.error());
            }
            p.port = std::move(*canonical);
        }
        r = set(
            UrlComponent::port, *p.port,
            [](std::string_view v) { return detail::canonicalize_port(v, std::nullopt); }, default_options());
    }
    // Only a non-special pathname, the search and the hash follow ignore_case; protocol, username,
    // password, hostname, port and a special-scheme pathname are compiled case-sensitive.
    detail::PatternOptions compile_options = default_options();
    compile_options.ignore_case = options.ignore_case;
    if (r) {
        const auto& protocol = *pattern.m_components[static_cast<std::size_t>(UrlComponent::protocol)];
        if (detail::matches_special_scheme(protocol)) {
            detail::PatternOptions path_options = detail::pathname_options();
            path_options.ignore_case = options.ignore_case;
            r = set(UrlComponent::pathname, *p.pathname, detail::canonicalize_pathname, path_options);
        } else {
            r = set(UrlComponent::pathname, *p.pathname, detail::canonicalize_opaque_pathname,
                    compile_options);
        }
    }
    if (r) {
        r = set(UrlComponent::search, *p.search, detail::canonicalize_search, compile_options);
    }
    if (r) {
        r = set(UrlComponent::hash, *p.hash, detail::canonicalize_hash, compile_options);
    }
    if (!r) {
        return std::unexpected(r.error());
    }
    return pattern;
}

namespace {

// Parses a constructor string into an init, using protocol_pattern_is_special to decide whether
// the protocol is special. A pattern without a protocol is refused unless a base URL is given; the
// base is stored for process_init to resolve.
std::expected<UrlPatternInit, ParseError>
init_from_constructor_string(std::string_view pattern, std::optional<std::string_view> base_url) {
    const detail::ProtocolMatcher matcher = detail::protocol_pattern_is_special;
    auto init = detail::parse_constructor_string(pattern, matcher);
    if (!init) {
        return init;
    }
    if (!base_url && !init->protocol) {
        return std::unexpected(ParseError{"a relative pattern needs a base URL"});
    }
    if (base_url) {
        init->base_url = std::string(*base_url);
    }
    return init;
}

} // namespace

std::expected<UrlPattern, ParseError> UrlPattern::compile(std::string_view pattern,
                                                          std::optional<std::string_view> base_url,
                                                          UrlPatternOptions options) {
    auto init = init_from_constructor_string(pattern, base_url);
    if (!init) {
        return std::unexpected(init.error());
    }
    return compile(*init, options);
}

const std::string& UrlPattern::pattern(UrlComponent c) const {
    // compile fills all eight slots before it returns a pattern, so the pointer dereferenced here
    // is set.
    return m_components[static_cast<std::size_t>(c)]->pattern;
}

bool UrlPattern::has_regexp_groups() const noexcept {
    for (const auto& c : m_components) {
        if (c->has_regexp_groups) {
            return true;
        }
    }
    return false;
}

namespace {

using Inputs = std::array<std::string_view, url_component_count>;

// The inputs are listed in the same component order that compile and process_init use.
Inputs url_inputs(const Url& url) {
    return {url.scheme_view(), url.username_view(), url.password_view(), url.hostname_view(),
            url.port_view(),   url.pathname_view(), url.query_view(),    url.fragment_view()};
}

// The returned views point into storage, which the caller must keep alive while they are used.
// Missing components default to empty strings, and an init that fails to canonicalise yields no
// inputs.
std::optional<Inputs> init_inputs(const UrlPatternInit& input, UrlPatternInit& storage) {
    auto processed = detail::process_init(input, detail::InitType::url, std::string());
    if (!processed) {
        return std::nullopt;
    }
    storage = std::move(*processed);
    return Inputs{*storage.protocol, *storage.username, *storage.password, *storage.hostname,
                  *storage.port,     *storage.pathname, *storage.search,   *storage.hash};
}

} // namespace

namespace detail {

bool test_inputs(const std::array<std::shared_ptr<const CompiledComponent>, url_component_count>& components,
                 const Inputs& inputs) {
    // Stops at the first component that does not match.
    for (std::size_t i = 0; i < url_component_count; ++i) {
        if (!components[i]->match(inputs[i], nullptr)) {
            return false;
        }
    }
    return true;
}

std::optional<UrlPatternResult>
exec_inputs(const std::array<std::shared_ptr<const CompiledComponent>, url_component_count>& components,
            const Inputs& inputs) {
    UrlPatternResult result;
    // A single capture buffer serves every component, since match resizes and clears it on each
    // call.
    CompiledComponent::Captures captures;
    for (std::size_t i = 0; i < url_component_count; ++i) {
        const CompiledComponent& c = *components[i];
        if (!c.match(inputs[i], &captures)) {
            return std::nullopt;
        }
        auto& out = result.components[i];
        out.input = std::string(inputs[i]);
        out.groups.reserve(c.names.size());
        for (std::size_t g = 0; g < c.names.size(); ++g) {
            // Each group is paired with its name; a group that took no part in the match has no
            // value.
            out.groups.emplace_back(c.names[g], captures[g]
                                                    ? std::optional<std::string>(std::string(*captures[g]))
                                                    : std::nullopt);
        }
    }
    return result;
}

} // namespace detail

bool UrlPattern::test(const Url& url) const {
    return detail::test_inputs(m_components, url_inputs(url));
}

// An invalid base URL or input gives false rather than an error.
bool UrlPattern::test(std::string_view input, std::optional<std::string_view> base_url) const {
    std::optional<Url> base;
    if (base_url) {
        auto b = parse(*base_url);
        if (!b) {
            return false;
        }
        base = std::move(*b);
    }
    auto url = parse(input, base ? &*base : nullptr);
    return url && test(*url);
}

bool UrlPattern::test(const UrlPatternInit& input) const {
    UrlPatternInit storage;
    auto inputs = init_inputs(input, storage);
    return inputs && detail::test_inputs(m_components, *inputs);
}

std::optional<UrlPatternResult> UrlPattern::exec(const Url& url) const {
    return detail::exec_inputs(m_components, url_inputs(url));
}

std::optional<UrlPatternResult> UrlPattern::exec(std::string_view input,
                                                 std::optional<std::string_view> base_url) const {
    std::optional<Url> base;
    if (base_url) {
        auto b = parse(*base_url);
        if (!b) {
            return std::nullopt;
        }
        base = std::move(*b);
    }
    auto url = parse(input, base ? &*base : nullptr);
    if (!url) {
        return std::nullopt;
    }
    return exec(*url);
}

std::optional<UrlPatternResult> UrlPattern::exec(const UrlPatternInit& input) const {
    UrlPatternInit storage;
    auto inputs = init_inputs(input, storage);
    if (!inputs) {
        return std::nullopt;
    }
    return detail::exec_inputs(m_components, *inputs);
}

std::expected<UrlPattern, ParseError> compile_scope_pattern(std::string_view pattern) {
    auto init = init_from_constructor_string(pattern, std::nullopt);
    if (!init) {
        return std::unexpected(init.error());
    }
    if (!init->search || init->search->empty()) {
        init->search = "*";
    }
    if (!init->hash || init->hash->empty()) {
        init->hash = "*";
    }
    if (!init->pathname || init->pathname->empty() || *init->pathname == "/") {
        init->pathname = "*";
    }
    return UrlPattern::compile(*init);
}

} // namespace vonu::url

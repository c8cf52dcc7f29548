// Splitting a constructor string such as "https://*.example.com/api/:id?q#h" into the texts of
// its components.
#include "constructor_string.hpp"

#include "pattern_parser.hpp"

namespace vonu::url::detail {
namespace {

// Has one state per component, plus init (before a protocol is known), authority (after "//",
// until "@" or the end of the host is found) and done.
enum class CState : std::uint8_t {
    init,
    protocol,
    authority,
    username,
    password,
    hostname,
    port,
    pathname,
    search,
    hash,
    done
};

// Walks the token list once, left to right. Each time change_state leaves a component, it stores
// that component's text in m_result. rewind() moves the cursor back to the current component's
// start, so the same tokens are read again under a new state.
class ConstructorStringParser {
public:
    ConstructorStringParser(std::u32string input, std::vector<Token> tokens, const ProtocolMatcher& special)
        : m_input(std::move(input)), m_tokens(std::move(tokens)), m_special(special) {}

    std::expected<UrlPatternInit, ParseError> run() {
        while (m_token_index < m_tokens.size()) {
            m_token_increment = 1;
            if (m_tokens[m_token_index].type == TokenType::end) {
                // Reaching the end while still in init means no ':' was found. The text is then
                // re-read from its start as a pathname, or as a search or hash when it begins with
                // '?' or '#'.
                if (m_state == CState::init) {
                    rewind();
                    if (is_hash_prefix()) {
                        change_state(CState::hash, 1);
                    } else if (is_search_prefix()) {
                        change_state(CState::search, 1);
                    } else {
                        change_state(CState::pathname, 0);
                    }
                    m_token_index += m_token_increment;
                    continue;
                }
                // Reaching the end in authority without "@", "/", "?" or "#" means the rest is the
                // hostname, so it is re-read in that state.
                if (m_state == CState::authority) {
                    rewind();
                    m_state = CState::hostname;
                    m_token_index += m_token_increment;
                    continue;
                }
                // Any other state stores its text, and the parse ends.
                change_state(CState::done, 0);
                break;
            }
            // Inside "{...}" groups no token can split components. A close token lowers the depth
            // and then reaches the switch, where is_char never matches it.
            if (m_tokens[m_token_index].type == TokenType::open) {
                ++m_group_depth;
                m_token_index += m_token_increment;
                continue;
            }
            if (m_group_depth > 0) {
                if (m_tokens[m_token_index].type == TokenType::close) {
                    --m_group_depth;
                } else {
                    m_token_index += m_token_increment;
                    continue;
                }
            }
            switch (m_state) {
            case CState::init:
                // A ':' means the text so far is a protocol. Rewinding makes the protocol state
                // meet the same ':' and store the text.
                if (is_char(m_token_index, ":")) {
                    rewind();
                    m_state = CState::protocol;
                }
                break;
            case CState::protocol:
                if (is_char(m_token_index, ":")) {
                    // Asks the matcher whether the protocol text so far matches a special scheme.
                    // A failure to compile is returned as the parse error.
                    auto special = m_special(component_string());
                    if (!special) {
                        return std::unexpected(special.error());
                    }
                    m_protocol_special = *special;
                    CState next = CState::pathname;
                    std::size_t skip = 1;
                    // "://" skips three tokens into authority. A special protocol without "//" (as
                    // in "https:host") still enters authority, skipping only the ':'. Other
                    // protocols continue with a pathname.
                    if (is_char(m_token_index + 1, "/") && is_char(m_token_index + 2, "/")) {
                        next = CState::authority;
                        skip = 3;
                    } else if (m_protocol_special) {
                        next = CState::authority;
                    }
                    change_state(next, skip);
                }
                break;
            case CState::authority:
                // An "@" means userinfo is present. Rewinding lets the username state re-read from
                // the authority's start.
                if (is_char(m_token_index, "@")) {
                    rewind();
                    m_state = CState::username;
                } else if (is_char(m_token_index, "/") || is_search_prefix() || is_hash_prefix()) {
                    rewind();
                    m_state = CState::hostname;
                }
                break;
            case CState::username:
                if (is_char(m_token_index, ":")) {
                    change_state(CState::password, 1);
                } else if (is_char(m_token_index, "@")) {
                    change_state(CState::hostname, 1);
                }
                break;
            case CState::password:
                if (is_char(m_token_index, "@")) {
                    change_state(CState::hostname, 1);
                }
                break;
            case CState::hostname:
                // Bracket depth keeps the colons of an IPv6 literal such as "[::1]" from starting
                // a port.
                if (is_char(m_token_index, "[")) {
                    ++m_ipv6_depth;
                } else if (is_char(m_token_index, "]")) {
                    --m_ipv6_depth;
                } else if (is_char(m_token_index, ":") && m_ipv6_depth == 0) {
                    change_state(CState::port, 1);
                } else if (is_char(m_token_index, "/")) {
                    // Skip 0 keeps the "/" as the pathname's first character.
                    change_state(CState::pathname, 0);
                } else if (is_search_prefix()) {
                    change_state(CState::search, 1);
                } else if (is_hash_prefix()) {
                    change_state(CState::hash, 1);
                }
                break;
            case CState::port:
                if (is_char(m_token_index, "/")) {
                    change_state(CState::pathname, 0);
                } else if (is_search_prefix()) {
                    change_state(CState::search, 1);
                } else if (is_hash_prefix()) {
                    change_state(CState::hash, 1);
                }
                break;
            case CState::pathname:
                if (is_search_prefix()) {
                    change_state(CState::search, 1);
                } else if (is_hash_prefix()) {
                    change_state(CState::hash, 1);
                }
                break;
            case CState::search:
                if (is_hash_prefix()) {
                    change_state(CState::hash, 1);
                }
                break;
            case CState::hash:
            case CState::done:
                break;
            }
            m_token_index += m_token_increment;
        }
        // A given hostname without a port gives an empty port, not an absent one.
        if (m_result.hostname && !m_result.port) {
            m_result.port = "";
        }
        return std::move(m_result);
    }

private:
    // Indexes past the end read the last token, so lookahead such as m_token_index + 2 stays in
    // range.
    const Token& safe_token(std::size_t index) const {
        return index < m_tokens.size() ? m_tokens[index] : m_tokens.back();
    }
    bool is_char(std::size_t index, std::string_view value) const {
        const Token& t = safe_token(index);
        return t.value == value && (t.type == TokenType::character || t.type == TokenType::escaped_char ||
                                    t.type == TokenType::invalid_char);
    }
    // A '?' char token always separates. A '?' of another type separates only at the start or
    // after a token it cannot modify. For example, in "/:id?" the '?' follows a name and stays a
    // modifier.
    bool is_search_prefix() const {
        if (is_char(m_token_index, "?")) {
            return true;
        }
        if (m_tokens[m_token_index].value != "?") {
            return false;
        }
        if (m_token_index == 0) {
            return true;
        }
        const TokenType previous = safe_token(m_token_index - 1).type;
        return !(previous == TokenType::name || previous == TokenType::regexp ||
                 previous == TokenType::close || previous == TokenType::asterisk);
    }
    bool is_hash_prefix() const { return is_char(m_token_index, "#"); }
    void rewind() {
        m_token_index = m_component_start;
        m_token_increment = 0;
    }
    // Slices the code points between the component's start token and the current token, then
    // converts them to UTF-8.
    std::string component_string() const {
        const std::size_t begin = safe_token(m_component_start).index;
        const std::size_t end = m_tokens[m_token_index].index;
        return to_utf8(std::u32string_view(m_input).substr(begin, end - begin));
    }
    std::optional<std::string>* slot(CState s) {
        switch (s) {
        case CState::protocol:
            return &m_result.protocol;
        case CState::username:
            return &m_result.username;
        case CState::password:
            return &m_result.password;
        case CState::hostname:
            return &m_result.hostname;
        case CState::port:
            return &m_result.port;
        case CState::pathname:
            return &m_result.pathname;
        case CState::search:
            return &m_result.search;
        case CState::hash:
            return &m_result.hash;
        default:
            return nullptr;
        }
    }
    void change_state(CState next, std::size_t skip) {
        if (auto* s = slot(m_state)) {
            *s = component_string();
        }
        // Leaving init has nothing before it to fill, and done takes no defaults.
        if (m_state != CState::init && next != CState::done) {
            const bool before_host = m_state == CState::protocol || m_state == CState::authority ||
                                     m_state == CState::username || m_state == CState::password;
            const bool before_path = before_host || m_state == CState::hostname || m_state == CState::port;
            if (before_host &&
                (next == CState::port || next == CState::pathname || next == CState::search ||
                 next == CState::hash) &&
                !m_result.hostname) {
                m_result.hostname = "";
            }
            if (before_path && (next == CState::search || next == CState::hash) && !m_result.pathname) {
                m_result.pathname = m_protocol_special ? "/" : "";
            }
            if ((before_path || m_state == CState::pathname) && next == CState::hash && !m_result.search) {
                m_result.search = "";
            }
        }
        m_state = next;
        m_token_index += skip;
        m_component_start = m_token_index;
        m_token_increment = 0;
    }

    std::u32string m_input;
    std::vector<Token> m_tokens;
    const ProtocolMatcher& m_special;
    UrlPatternInit m_result;
    // Token index where the current component's text begins.
    std::size_t m_component_start = 0;
    std::size_t m_token_index = 0;
    // How far the loop advances after the current token; it is 0 right after a rewind or a change
    // of state.
    std::size_t m_token_increment = 1;
    std::size_t m_group_depth = 0;
    std::size_t m_ipv6_depth = 0;
    bool m_protocol_special = false;
    CState m_state = CState::init;
};

} // namespace

// Tokenizes leniently over code points, so token indexes slice m_input directly. A tokenizer error
// is returned unchanged.
std::expected<UrlPatternInit, ParseError>
parse_constructor_string(std::string_view input, const ProtocolMatcher& protocol_is_special) {
    std::u32string cps = to_code_points(input);
    auto tokens = tokenize(cps, TokenizePolicy::lenient);
    if (!tokens) {
        return std::unexpected(tokens.error());
    }
    return ConstructorStringParser(std::move(cps), std::move(*tokens), protocol_is_special).run();
}

} // namespace vonu::url::detail

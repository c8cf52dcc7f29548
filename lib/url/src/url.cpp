/*
 * Keeps a URL as one serialised string plus offsets that mark where each component begins and
 * ends, so the read accessors are slices of that string. Setters never edit the string in place:
 * modify copies the URL into a UrlRecord of separate strings, changes one field (directly or
 * through basic_parse with a state override), and rebuilds the string and every offset with
 * to_url. parse runs basic_parse on a fresh record, optionally against a base URL, and serialises
 * the result the same way. parse_form_urlencoded decodes name/value lists of the form "a=1&b=2".
 */
#include "url_internal.hpp"

namespace vonu::url {
namespace detail {

// Copies each component's text out of the href into its own string; host kind, port and the flags
// are copied as they are, since they have no text of their own.
UrlRecord UrlRecord::from(const Url& url) {
    UrlRecord r;
    r.scheme = url.scheme_view();
    r.username = url.username_view();
    r.password = url.password_view();
    r.host = url.hostname_view();
    r.host_kind = url.m_host_kind;
    r.port = url.m_port;
    r.path = url.pathname_view();
    r.opaque_path = url.m_opaque_path;
    r.has_query = url.m_has_query;
    r.query = url.query_view();
    r.has_fragment = url.m_has_fragment;
    r.fragment = url.fragment_view();
    return r;
}

Url UrlRecord::to_url() const {
    Url u;
    std::string& h = u.m_href;
    // The port text is built first so that the reservation below covers it; the extra 10 bytes
    // leave room for the separators ":", "//", "@", "?" and "#".
    const std::string port_text = port >= 0 ? std::to_string(port) : std::string();
    h.reserve(scheme.size() + username.size() + password.size() + host.size() + path.size() + query.size() +
              fragment.size() + port_text.size() + 10);
    // Offsets are 32-bit, so each one is the current length of the href narrowed to uint32.
    auto at = [&h] { return static_cast<std::uint32_t>(h.size()); };
    h.append(scheme);
    u.m_scheme_end = at();
    h.push_back(':');
    if (has_host()) {
        h.append("//");
        u.m_username_begin = at();
        h.append(username);
        u.m_username_end = at();
        // The password starts empty right after the username; it moves past the ':' only when a
        // password is written, so an empty password never leaves a stray ':'.
        u.m_password_begin = at();
        if (!password.empty()) {
            h.push_back(':');
            u.m_password_begin = at();
            h.append(password);
        }
        u.m_password_end = at();
        // "@" is written only when a username or password is present, and the host begins after it
        // either way.
        if (has_credentials()) {
            h.push_back('@');
        }
        u.m_host_begin = at();
        h.append(host);
        u.m_host_end = at();
        // With no port, begin and end stay at the end of the host, so port_view is empty and
        // host() returns only the hostname.
        u.m_port_begin = at();
        if (port >= 0) {
            h.push_back(':');
            u.m_port_begin = at();
            h.append(port_text);
        }
        u.m_port_end = at();
    } else {
        // Without a host, every authority range collapses to the point right after "scheme:", so
        // all these views are empty.
        u.m_username_begin = u.m_username_end = u.m_password_begin = u.m_password_end = at();
        u.m_host_begin = u.m_host_end = u.m_port_begin = u.m_port_end = at();
        // A non-opaque path that starts with "//" would be read back as an authority, so "/." goes
        // before it; path_begin is set after it, so pathname_view still gives "//x" for the href
        // "web:/.//x".
        if (!opaque_path && path.starts_with("//")) {
            h.append("/.");
        }
    }
    u.m_path_begin = at();
    h.append(path);
    u.m_path_end = at();
    // query_begin points at the '?' (or equals fragment_begin when there is no query), and
    // fragment_begin points at the '#'; the views add one to skip these characters.
    u.m_query_begin = at();
    if (has_query) {
        h.push_back('?');
        h.append(query);
    }
    u.m_fragment_begin = at();
    if (has_fragment) {
        h.push_back('#');
        h.append(fragment);
    }
    u.m_port = port;
    u.m_host_kind = host_kind;
    u.m_opaque_path = opaque_path;
    // The record has no special flag; it is derived from the scheme here.
    u.m_special = special();
    u.m_has_query = has_query;
    u.m_has_fragment = has_fragment;
    return u;
}

} // namespace detail

namespace {

// Callers pass begin <= end, both within the href, so end - begin is the length of the range.
std::string_view slice(const std::string& s, std::uint32_t begin, std::uint32_t end) noexcept {
    return std::string_view(s).substr(begin, end - begin);
}

} // namespace

std::string_view Url::scheme_view() const noexcept {
    return slice(m_href, 0, m_scheme_end);
}
std::string_view Url::username_view() const noexcept {
    return slice(m_href, m_username_begin, m_username_end);
}
std::string_view Url::password_view() const noexcept {
    return slice(m_href, m_password_begin, m_password_end);
}
std::string_view Url::hostname_view() const noexcept {
    return slice(m_href, m_host_begin, m_host_end);
}
std::string_view Url::port_view() const noexcept {
    return slice(m_href, m_port_begin, m_port_end);
}
std::string_view Url::pathname_view() const noexcept {
    return slice(m_href, m_path_begin, m_path_end);
}
std::string_view Url::query_view() const noexcept {
    // The query text lies between the '?' and the start of the fragment section.
    return m_has_query ? slice(m_href, m_query_begin + 1, m_fragment_begin) : std::string_view{};
}
std::string_view Url::fragment_view() const noexcept {
    // The fragment runs to the end of the href.
    return m_has_fragment ? std::string_view(m_href).substr(m_fragment_begin + 1) : std::string_view{};
}

std::string Url::protocol() const {
    // Unlike scheme(), this includes the ':' after the scheme.
    return std::string(slice(m_href, 0, m_scheme_end + 1));
}
std::string Url::scheme() const {
    return std::string(scheme_view());
}
std::string Url::username() const {
    return std::string(username_view());
}
std::string Url::password() const {
    return std::string(password_view());
}
std::string Url::host() const {
    // A null host gives an empty string; otherwise the slice runs to port_end, so a port is
    // included as "host:port".
    if (m_host_kind == HostKind::none) {
        return {};
    }
    return std::string(slice(m_href, m_host_begin, m_port_end));
}
std::string Url::hostname() const {
    return std::string(hostname_view());
}
std::string Url::port() const {
    return std::string(port_view());
}
std::string Url::pathname() const {
    return std::string(pathname_view());
}
std::string Url::search() const {
    if (!m_has_query || m_fragment_begin == m_query_begin + 1) {
        return {};
    }
    return std::string(slice(m_href, m_query_begin, m_fragment_begin));
}
std::string Url::hash() const {
    // Same rule as search(): "#" alone yields an empty string.
    if (!m_has_fragment || m_fragment_begin + 1 == m_href.size()) {
        return {};
    }
    return m_href.substr(m_fragment_begin);
}
std::optional<std::string> Url::query() const {
    if (!m_has_query) {
        return std::nullopt;
    }
    return std::string(query_view());
}
std::optional<std::string> Url::fragment() const {
    if (!m_has_fragment) {
        return std::nullopt;
    }
    return std::string(fragment_view());
}
std::optional<std::uint16_t> Url::port_number() const noexcept {
    // A port of -1 means no port.
    if (m_port < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(m_port);
}

// Only blob URLs whose path parses as an http or https URL, and the five listed schemes, get a
// tuple origin; every other URL gives the text "null".
std::string Url::origin() const {
    const std::string_view s = scheme_view();
    if (s == "blob") {
        // The origin of a blob URL is the origin of the URL in its path, for web schemes only.
        auto inner = parse(pathname_view());
        if (inner && (inner->scheme_view() == "http" || inner->scheme_view() == "https")) {
            return inner->origin();
        }
        return "null";
    }
    if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") {
        std::string out(slice(m_href, 0, m_scheme_end + 1));
        out.append("//");
        out.append(slice(m_href, m_host_begin, m_port_end));
        return out;
    }
    return "null";
}

std::expected<void, ParseError> Url::set_href(std::string_view input) {
    // On failure this URL is left unchanged, because it is assigned only after a successful parse.
    auto parsed = parse(input);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    *this = std::move(*parsed);
    return {};
}

namespace {

template <typename F>
void modify(Url& url, F&& change) {
    auto record = detail::UrlRecord::from(url);
    change(record);
    url = record.to_url();
}

// An opaque path keeps no trailing spaces once neither a query nor a fragment follows it.
void strip_trailing_spaces_from_opaque_path(detail::UrlRecord& r) {
    // Only an opaque path with neither a query nor a fragment is trimmed; as long as either is
    // present, the spaces stay.
    if (!r.opaque_path || r.has_fragment || r.has_query) {
        return;
    }
    while (r.path.ends_with(' ')) {
        r.path.pop_back();
    }
}

} // namespace

void Url::set_protocol(std::string_view input) {
    modify(*this, [&](detail::UrlRecord& r) {
        // The ':' is appended so that the scheme state sees where the scheme ends. The result of
        // basic_parse is ignored, so a rejected scheme leaves whatever the override path already
        // wrote.
        std::string value(input);
        value.push_back(':');
        detail::basic_parse(value, nullptr, r, detail::State::scheme_start);
    });
}

void Url::set_username(std::string_view input) {
    modify(*this, [&](detail::UrlRecord& r) {
        // Credentials cannot be set without a host, with an empty host, or for file URLs; the
        // setter then does nothing.
        if (r.cannot_have_credentials_or_port()) {
            return;
        }
        // The field is cleared first because percent_encode_append appends to it, so the new value
        // replaces the old one.
        r.username.clear();
        detail::percent_encode_append(r.username, input, detail::EncodeSet::userinfo);
    });
}

void Url::set_password(std::string_view input) {
    modify(*this, [&](detail::UrlRecord& r) {
        if (r.cannot_have_credentials_or_port()) {
            return;
        }
        r.password.clear();
        detail::percent_encode_append(r.password, input, detail::EncodeSet::userinfo);
    });
}

void Url::set_host(std::string_view input) {
    modify(*this, [&](detail::UrlRecord& r) {
        // URLs with an opaque path have no host to change, so the host and hostname setters do
        // nothing on them.
        if (r.opaque_path) {
            return;
        }
        detail::basic_parse(input, nullptr, r, detail::State::host);
    });
}

void Url::set_hostname(std::string_view input) {
    modify(*this, [&](detail::UrlRecord& r) {
        if (r.opaque_path) {
            return;
        }
        detail::basic_parse(input, nullptr, r, detail::State::hostname);
    });
}

void Url::set_port(std::string_view input) {
    modify(*this, [&](detail::UrlRecord& r) {
        if (r.cannot_have_credentials_or_port()) {
            return;
        }
        // An empty input removes the port directly, without going through the parser.
        if (input.empty()) {
            r.port = -1;
            return;
        }
        detail::basic_parse(input, nullptr, r, detail::State::port);
    });
}

void Url::set_pathname(std::string_view input) {
    modify(*this, [&](detail::UrlRecord& r) {
        if (r.opaque_path) {
            return;
        }
        // The path is cleared first because the path-start state appends segments to the
        // serialised path.
        r.path.clear();
        detail::basic_parse(input, nullptr, r, detail::State::path_start);
    });
}

void Url::set_search(std::string_view input) {
    modify(*this, [&](detail::UrlRecord& r) {
        // An empty input removes the query altogether rather than leaving an empty one, and then
        // trims the opaque path's trailing spaces if nothing follows it anymore.
        if (input.empty()) {
            r.query.clear();
            r.has_query = false;
            strip_trailing_spaces_from_opaque_path(r);
            return;
        }
        // One leading '?' is dropped; the query is cleared and marked present before parsing
        // because the query state appends to it.
        if (input.starts_with('?')) {
            input.remove_prefix(1);
        }
        r.query.clear();
        r.has_query = true;
        detail::basic_parse(input, nullptr, r, detail::State::query);
    });
}

void Url::set_hash(std::string_view input) {
    modify(*this, [&](detail::UrlRecord& r) {
        if (input.empty()) {
            r.fragment.clear();
            r.has_fragment = false;
            strip_trailing_spaces_from_opaque_path(r);
            return;
        }
        // One leading '#' is dropped; as with set_search, the fragment is cleared and marked
        // present before the fragment state appends to it.
        if (input.starts_with('#')) {
            input.remove_prefix(1);
        }
        r.fragment.clear();
        r.has_fragment = true;
        detail::basic_parse(input, nullptr, r, detail::State::fragment);
    });
}

std::expected<Url, ParseError> parse(std::string_view input, const Url* base) {
    // basic_parse needs a fresh record when no state override is given, so a new one is used for
    // each call; every failure reports the same message.
    detail::UrlRecord record;
    if (base != nullptr) {
        const auto base_record = detail::UrlRecord::from(*base);
        if (!detail::basic_parse(input, &base_record, record)) {
            return std::unexpected(ParseError{"invalid URL"});
        }
    } else if (!detail::basic_parse(input, nullptr, record)) {
        return std::unexpected(ParseError{"invalid URL"});
    }
    return record.to_url();
}

bool can_parse(std::string_view input, const Url* base) {
    return parse(input, base).has_value();
}

// Splits on '&', skips empty sequences, and splits each sequence at its first '='; a sequence
// without '=' gets an empty value. '+' becomes a space before percent-decoding, so "%2B" still
// decodes to '+'. Decoded bytes that are not well-formed UTF-8 are repaired with U+FFFD. Example:
// "a=1&&b+c" gives ("a","1") and ("b c","").
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> out;
    auto decode = [](std::string_view s) {
        std::string plus(s);
        for (char& c : plus) {
            if (c == '+') {
                c = ' ';
            }
        }
        std::string decoded = percent_decode(plus);
        if (auto repaired = detail::repair_utf8(decoded)) {
            return std::move(*repaired);
        }
        return decoded;
    };
    while (!input.empty()) {
        const auto amp = input.find('&');
        const std::string_view sequence = input.substr(0, amp);
        // When no '&' is left, the last sequence takes the rest of the input and the loop ends.
        input = amp == std::string_view::npos ? std::string_view{} : input.substr(amp + 1);
        if (sequence.empty()) {
            continue;
        }
        const auto eq = sequence.find('=');
        const std::string_view name = sequence.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : sequence.substr(eq + 1);
        out.emplace_back(decode(name), decode(value));
    }
    return out;
}

} // namespace vonu::url

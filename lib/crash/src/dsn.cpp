#include "vonu/crash/dsn.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vonu::crash {
namespace {

// Unreserved URI characters, allowed in keys, secrets and path segments.
bool is_unreserved(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

bool all_of(std::string_view text, bool (*predicate)(char)) {
    return std::all_of(text.begin(), text.end(), predicate);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_host_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_';
}

// Allows only hex digits, colons and dots, so a bracketed host is checked character by character,
// not parsed as an address.
bool is_ipv6_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isxdigit(u) != 0 || c == ':' || c == '.';
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return out;
}

} // namespace

// The final return covers values outside the enumerators.
std::string_view describe(DsnError error) noexcept {
    switch (error) {
    case DsnError::bad_scheme:
        return "the scheme is not https or http";
    case DsnError::missing_public_key:
        return "the public key is missing";
    case DsnError::bad_public_key:
        return "the public key has characters a key cannot have";
    case DsnError::missing_host:
        return "the host is missing";
    case DsnError::bad_host:
        return "the host is not a valid host name or address";
    case DsnError::bad_port:
        return "the port is not a number from 1 to 65535";
    case DsnError::missing_project_id:
        return "the project id is missing";
    case DsnError::bad_project_id:
        return "the project id is not a number";
    case DsnError::bad_path:
        return "the path, query or fragment is not allowed in a DSN";
    }
    return "invalid DSN";
}

std::expected<Dsn, DsnError> parse_dsn(std::string_view text) {
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::unexpected(DsnError::bad_scheme);
    }
    Dsn dsn;
    dsn.m_scheme = lower(text.substr(0, scheme_end));
    if (dsn.m_scheme != "https" && dsn.m_scheme != "http") {
        return std::unexpected(DsnError::bad_scheme);
    }
    std::string_view rest = text.substr(scheme_end + 3);

    // The authority ends at the first '/', '?' or '#'; everything from there on is the path, which
    // is checked later.
    const auto authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    const std::string_view path =
        authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

    // The last '@' splits the user part from the host, so an earlier '@' stays in the key or
    // secret and fails its character check.
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos || at == 0) {
        return std::unexpected(DsnError::missing_public_key);
    }
    std::string_view user = authority.substr(0, at);
    // The secret after the first colon is checked but not kept.
    const auto colon = user.find(':');
    const std::string_view key = user.substr(0, colon);
    const std::string_view secret =
        colon == std::string_view::npos ? std::string_view{} : user.substr(colon + 1);
    if (key.empty()) {
        return std::unexpected(DsnError::missing_public_key);
    }
    if (!all_of(key, is_unreserved) || !all_of(secret, is_unreserved)) {
        return std::unexpected(DsnError::bad_public_key);
    }
    dsn.m_public_key = std::string(key);

    std::string_view host_port = authority.substr(at + 1);
    std::string_view host;
    std::string_view port;
    bool has_port = false;
    // A bracketed host keeps its brackets, and only ':' plus a port may follow the closing
    // bracket.
    if (host_port.starts_with('[')) {
        const auto close = host_port.find(']');
        if (close == std::string_view::npos) {
            return std::unexpected(DsnError::bad_host);
        }
        host = host_port.substr(0, close + 1);
        const std::string_view inner = host.substr(1, host.size() - 2);
        if (inner.empty() || !all_of(inner, is_ipv6_char)) {
            return std::unexpected(DsnError::bad_host);
        }
        const std::string_view after = host_port.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::unexpected(DsnError::bad_host);
            }
            has_port = true;
            port = after.substr(1);
        }
    } else {
        // Otherwise the last colon starts the port: "example.com:8080" gives host "example.com"
        // and port "8080", and any other colon left in the host fails the character check.
        const auto port_colon = host_port.rfind(':');
        host = host_port.substr(0, port_colon);
        if (port_colon != std::string_view::npos) {
            has_port = true;
            port = host_port.substr(port_colon + 1);
        }
        if (!host.empty() && (!all_of(host, is_host_char) || host.front() == '.' || host.front() == '-')) {
            return std::unexpected(DsnError::bad_host);
        }
    }
    // Reached by inputs such as "key@:80" or "key@/1".
    if (host.empty()) {
        return std::unexpected(DsnError::missing_host);
    }
    dsn.m_host = lower(host);

    if (has_port) {
        // The port must be one to five digits, with no sign, and its value must be from 1 to
        // 65535: "0" and "65536" both fail, as does an empty port after a colon.
        unsigned value = 0;
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (port.empty() || port.size() > 5 || !all_of(port, is_digit) || error != std::errc{} ||
            end != port.data() + port.size() || value == 0 || value > 65535) {
            return std::unexpected(DsnError::bad_port);
        }
        dsn.m_port = static_cast<std::uint16_t>(value);
    }

    if (path.find_first_of("?#") != std::string_view::npos) {
        return std::unexpected(DsnError::bad_path);
    }
    // The project id follows the last slash and must be all digits: "/sub/42" gives project "42"
    // and prefix "/sub/". With no path there is no project id.
    const auto last_slash = path.rfind('/');
    if (last_slash == std::string_view::npos) {
        return std::unexpected(DsnError::missing_project_id);
    }
    const std::string_view project = path.substr(last_slash + 1);
    if (project.empty()) {
        return std::unexpected(DsnError::missing_project_id);
    }
    if (!all_of(project, is_digit)) {
        return std::unexpected(DsnError::bad_project_id);
    }
    dsn.m_project_id = std::string(project);

    // Every segment before the project id must be a plain, non-empty path segment.
    std::string_view prefix = path.substr(0, last_slash + 1);
    // The prefix always starts with '/', since any '?' or '#' was ruled out above; once that slash
    // is skipped, each segment ends in '/', and "//42" fails on its empty segment.
    std::string_view segments = prefix.substr(1);
    while (!segments.empty()) {
        const auto slash = segments.find('/');
        const std::string_view segment = segments.substr(0, slash);
        if (segment.empty() || !all_of(segment, is_unreserved) || segment == "." || segment == "..") {
            return std::unexpected(DsnError::bad_path);
        }
        segments.remove_prefix(slash + 1);
    }
    // m_path keeps both its leading and trailing slash, so envelope_url can append "api/"
    // directly.
    dsn.m_path = std::string(prefix);
    return dsn;
}

std::string Dsn::envelope_url() const {
    std::string url = m_scheme + "://" + m_host;
    if (m_port) {
        url += ':' + std::to_string(*m_port);
    }
    url += m_path;
    url += "api/";
    url += m_project_id;
    url += "/envelope/";
    return url;
}

// The header carries the protocol version, the caller's client name and the public key; no secret
// is part of it.
std::string Dsn::auth_header(std::string_view client) const {
    std::string header = "Sentry sentry_version=7, sentry_client=";
    header += client;
    header += ", sentry_key=";
    header += m_public_key;
    return header;
}

// Rebuilds the DSN from its checked parts: the scheme and host come out lowercased, the secret is
// left out, and the port appears only if one was given.
std::string Dsn::to_string() const {
    std::string text = m_scheme + "://" + m_public_key + '@' + m_host;
    if (m_port) {
        text += ':' + std::to_string(*m_port);
    }
    text += m_path;
    text += m_project_id;
    return text;
}

} // namespace vonu::crash

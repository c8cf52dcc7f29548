// URLs as web browsers parse and serialise them.
//
// `parse` runs the standard web URL parsing algorithm (special schemes, opaque paths, IPv4/IPv6
// and internationalised host names, percent-encoding) over UTF-8 text and returns a `Url`, whose
// getters give the same texts as the URL object of a browser's script engine (`href`,
// `protocol`, `host`, ...). Invalid UTF-8 in the input is read as U+FFFD.
//
// Thread-safety: all functions are reentrant; a `Url` is a value (copy it freely, share a const
// one between threads). Errors: parsing failures are returned as `ParseError`, never thrown.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vonu::url {

struct ParseError {
    std::string message;
};

// What the host of a URL is, once parsed.
enum class HostKind : std::uint8_t {
    none,   // no host at all ("mailto:x", "sc:/p")
    empty,  // an empty host ("file:///p", "sc:///p")
    domain, // a domain after IDNA processing ("example.com")
    ipv4,   // serialised as dotted decimal
    ipv6,   // serialised in brackets, compressed
    opaque, // host of a non-special URL, percent-encoded as written
};

namespace detail {
struct UrlRecord;
}

class Url {
public:
    // The whole serialisation.
    [[nodiscard]] const std::string& href() const noexcept { return m_href; }
    // Scheme followed by ":", e.g. "https:".
    [[nodiscard]] std::string protocol() const;
    // Scheme in lower case without the ":", e.g. "https".
    [[nodiscard]] std::string scheme() const;
    [[nodiscard]] std::string username() const;
    [[nodiscard]] std::string password() const;
    // Host name and, when the port is not the default, ":" and the port.
    [[nodiscard]] std::string host() const;
    [[nodiscard]] std::string hostname() const;
    // Decimal port; empty when there is none or it is the scheme's default.
    [[nodiscard]] std::string port() const;
    [[nodiscard]] std::string pathname() const;
    // "?" and the query, or empty when the query is absent or empty.
    [[nodiscard]] std::string search() const;
    // "#" and the fragment, or empty when the fragment is absent or empty.
    [[nodiscard]] std::string hash() const;
    // The serialised origin: "scheme://host[:port]" for http(s)/ws(s)/ftp, the origin of the
    // inner URL for "blob:", and "null" for every other URL (opaque origins).
    [[nodiscard]] std::string origin() const;

    [[nodiscard]] std::optional<std::uint16_t> port_number() const noexcept;
    [[nodiscard]] HostKind host_kind() const noexcept { return m_host_kind; }
    [[nodiscard]] bool has_opaque_path() const noexcept { return m_opaque_path; }
    // http, https, ws, wss, ftp and file.
    [[nodiscard]] bool is_special() const noexcept { return m_special; }
    // The query without "?" / the fragment without "#"; none when absent (not when empty).
    [[nodiscard]] std::optional<std::string> query() const;
    [[nodiscard]] std::optional<std::string> fragment() const;

    // Views into href(): valid while this Url lives and is not changed.
    [[nodiscard]] std::string_view scheme_view() const noexcept;
    [[nodiscard]] std::string_view username_view() const noexcept;
    [[nodiscard]] std::string_view password_view() const noexcept;
    [[nodiscard]] std::string_view hostname_view() const noexcept;
    [[nodiscard]] std::string_view port_view() const noexcept;
    [[nodiscard]] std::string_view pathname_view() const noexcept;
    [[nodiscard]] std::string_view query_view() const noexcept;    // without "?", empty if none
    [[nodiscard]] std::string_view fragment_view() const noexcept; // without "#", empty if none

    // The attribute setters of a browser's URL object: an input that the attribute rejects
    // leaves the URL unchanged (set_href reports it instead).
    std::expected<void, ParseError> set_href(std::string_view input);
    void set_protocol(std::string_view input);
    void set_username(std::string_view input);
    void set_password(std::string_view input);
    void set_host(std::string_view input);
    void set_hostname(std::string_view input);
    void set_port(std::string_view input);
    void set_pathname(std::string_view input);
    void set_search(std::string_view input);
    void set_hash(std::string_view input);

    friend bool operator==(const Url& a, const Url& b) noexcept { return a.m_href == b.m_href; }

private:
    friend struct detail::UrlRecord;

    std::string m_href;
    // Offsets into m_href. Components that are absent have begin == end.
    std::uint32_t m_scheme_end = 0; // index of the ':' after the scheme
    std::uint32_t m_username_begin = 0;
    std::uint32_t m_username_end = 0;
    std::uint32_t m_password_begin = 0;
    std::uint32_t m_password_end = 0;
    std::uint32_t m_host_begin = 0;
    std::uint32_t m_host_end = 0;
    std::uint32_t m_port_begin = 0;
    std::uint32_t m_port_end = 0;
    std::uint32_t m_path_begin = 0;
    std::uint32_t m_path_end = 0;
    std::uint32_t m_query_begin = 0;    // index of '?', or m_path_end when there is no query
    std::uint32_t m_fragment_begin = 0; // index of '#', or size when there is no fragment
    std::int32_t m_port = -1;
    HostKind m_host_kind = HostKind::none;
    bool m_opaque_path = false;
    bool m_special = false;
    bool m_has_query = false;
    bool m_has_fragment = false;
};

// Parses `input` (UTF-8), relative to `base` when given.
[[nodiscard]] std::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

// Whether `parse` would succeed.
[[nodiscard]] bool can_parse(std::string_view input, const Url* base = nullptr);

// The host name processing of the parser alone: IDNA to ASCII (non-transitional, no hyphen or
// STD3 checks, no length limit) plus the checks for forbidden code points. `domain` is UTF-8.
[[nodiscard]] std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain);

// The name/value pairs of an application/x-www-form-urlencoded text such as a query ("+" is a
// space, percent escapes are decoded, invalid UTF-8 becomes U+FFFD). A leading "?" is not skipped.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// Decodes percent escapes; bytes that do not form an escape are kept as they are.
[[nodiscard]] std::string percent_decode(std::string_view input);

// `text` as well-formed UTF-8, the way the parser reads its input: each maximal ill-formed
// subpart becomes one U+FFFD; well-formed text comes back unchanged.
[[nodiscard]] std::string well_formed_utf8(std::string_view text);

} // namespace vonu::url

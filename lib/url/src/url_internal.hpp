// Internals shared by the URL parser, the Url class and the pattern compiler.
#pragma once

#include "vonu/url/url.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vonu::url::detail {

// Which characters a component escapes; each set contains the one before it in this list
// (except special_query/form, which extend query/component).
enum class EncodeSet : std::uint8_t { c0, fragment, query, special_query, path, userinfo, component, form };

[[nodiscard]] bool in_encode_set(EncodeSet set, unsigned char c) noexcept;
// Appends `in` to `out`, escaping the bytes of `set` (every non-ASCII byte is escaped).
void percent_encode_append(std::string& out, std::string_view in, EncodeSet set, bool space_as_plus = false);
void percent_encode_append(std::string& out, unsigned char c, EncodeSet set);

// Replaces ill-formed UTF-8 with U+FFFD; returns nothing when `in` is already well formed.
[[nodiscard]] std::optional<std::string> repair_utf8(std::string_view in);

[[nodiscard]] bool is_special_scheme(std::string_view scheme) noexcept;
// The default port of a special scheme, or -1.
[[nodiscard]] int default_port(std::string_view scheme) noexcept;

enum class State : std::uint8_t {
    none,
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    hostname,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// A URL as the parser builds it. The path is kept serialised: empty for an empty list of
// segments, otherwise "/" before each segment; an opaque path is kept as it is.
struct UrlRecord {
    std::string scheme;
    std::string username;
    std::string password;
    std::string host;
    HostKind host_kind = HostKind::none; // none: the host is null
    std::int32_t port = -1;
    std::string path;
    bool opaque_path = false;
    bool has_query = false;
    bool has_fragment = false;
    std::string query;
    std::string fragment;

    [[nodiscard]] bool has_host() const noexcept { return host_kind != HostKind::none; }
    [[nodiscard]] bool special() const noexcept { return is_special_scheme(scheme); }
    [[nodiscard]] bool has_credentials() const noexcept { return !username.empty() || !password.empty(); }
    [[nodiscard]] bool cannot_have_credentials_or_port() const noexcept {
        return host_kind == HostKind::none || host_kind == HostKind::empty || scheme == "file";
    }

    static UrlRecord from(const Url& url);
    [[nodiscard]] Url to_url() const;
};

// The basic URL parser. Without `state_override`, `url` must be a fresh record and the input is
// trimmed first; with it, `url` is changed in place (as the attribute setters do). Returns false
// on failure; a failure with a state override may leave earlier changes in place.
bool basic_parse(std::string_view input, const UrlRecord* base, UrlRecord& url,
                 State state_override = State::none);

// Host parsing; fills `out` with the serialised host.
bool parse_host(std::string_view input, bool is_opaque, std::string& out, HostKind& kind);

} // namespace vonu::url::detail

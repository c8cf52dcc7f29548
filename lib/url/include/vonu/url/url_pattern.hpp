// URL patterns: which URLs a pattern such as "https://*.example.com/api/:id" accepts, and what
// its named groups capture.
//
// A pattern has one sub-pattern per URL component (protocol, username, password, hostname,
// port, pathname, search, hash). Each is written in the pattern syntax of web browsers' URL
// pattern objects: fixed text, named groups ":name", "*" wildcards, regular-expression groups
// "(...)" (ECMAScript syntax), the modifiers "?", "+" and "*", and "{...}" groups. A pattern is
// given either as one constructor string ("https://example.com/books/:id?*") or as one text per
// component (`UrlPatternInit`), where an absent component matches anything.
//
// Thread-safety: a compiled `UrlPattern` is immutable; test/exec may run on any number of threads
// at once. Errors: a pattern that does not compile is returned as `ParseError`, never thrown.
#pragma once

#include "vonu/url/url.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vonu::url {

enum class UrlComponent : std::uint8_t {
    protocol,
    username,
    password,
    hostname,
    port,
    pathname,
    search,
    hash
};
inline constexpr std::size_t url_component_count = 8;

// One text per component; absent ones are filled in from `base_url` or become "*".
struct UrlPatternInit {
    std::optional<std::string> protocol;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> hostname;
    std::optional<std::string> port;
    std::optional<std::string> pathname;
    std::optional<std::string> search;
    std::optional<std::string> hash;
    std::optional<std::string> base_url;
};

struct UrlPatternOptions {
    bool ignore_case = false;
};

// What one component matched: its input text and its groups in pattern order. A group that took
// no part in the match (an optional group) has no value. Unnamed groups are named "0", "1", ...
struct UrlPatternComponentResult {
    std::string input;
    std::vector<std::pair<std::string, std::optional<std::string>>> groups;
};

struct UrlPatternResult {
    // Indexed by UrlComponent.
    std::array<UrlPatternComponentResult, url_component_count> components;

    [[nodiscard]] const UrlPatternComponentResult& operator[](UrlComponent c) const {
        return components[static_cast<std::size_t>(c)];
    }
};

namespace detail {
struct CompiledComponent;
}

class UrlPattern {
public:
    // Compiles the constructor-string form, relative to `base_url` when given.
    [[nodiscard]] static std::expected<UrlPattern, ParseError>
    compile(std::string_view pattern, std::optional<std::string_view> base_url = std::nullopt,
            UrlPatternOptions options = {});
    // Compiles the per-component form.
    [[nodiscard]] static std::expected<UrlPattern, ParseError> compile(const UrlPatternInit& init,
                                                                       UrlPatternOptions options = {});

    // Whether the URL matches every component.
    [[nodiscard]] bool test(const Url& url) const;
    // Parses `input` (relative to `base_url` when given) first; an unparsable input matches nothing.
    [[nodiscard]] bool test(std::string_view input,
                            std::optional<std::string_view> base_url = std::nullopt) const;
    // Matches component texts; an input whose components cannot be canonicalised matches nothing.
    [[nodiscard]] bool test(const UrlPatternInit& input) const;

    // Like test, with what each component matched.
    [[nodiscard]] std::optional<UrlPatternResult> exec(const Url& url) const;
    [[nodiscard]] std::optional<UrlPatternResult>
    exec(std::string_view input, std::optional<std::string_view> base_url = std::nullopt) const;
    [[nodiscard]] std::optional<UrlPatternResult> exec(const UrlPatternInit& input) const;

    // The normalised pattern text of one component, e.g. "*" or "/books/:id".
    [[nodiscard]] const std::string& pattern(UrlComponent c) const;
    [[nodiscard]] bool has_regexp_groups() const noexcept;

private:
    UrlPattern() = default;
    // Shared and immutable, so copies are cheap.
    std::array<std::shared_ptr<const detail::CompiledComponent>, url_component_count> m_components;
};

// Compiles a scope entry such as "https://*.example.com/**" for the HTTP access check: a missing
// or empty query or fragment becomes "*", and a missing or empty path, or the path "/", becomes
// "*", so a pattern that names none of them admits any.
[[nodiscard]] std::expected<UrlPattern, ParseError> compile_scope_pattern(std::string_view pattern);

} // namespace vonu::url

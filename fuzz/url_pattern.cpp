// URL patterns: compiling and matching. Input: NUL-separated fields "pattern \0 input [\0 base
// [\0 ...]]"; a pattern or input field that is a JSON object is read as per-component texts
// ({"pathname": "/a/:id", "baseURL": ...}), any other text as a constructor string or URL; a
// fourth field turns on ignore-case. Properties: test and exec agree, and the normalised
// component patterns compile again and settle after one pass.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "fuzz_input.hpp"
#include "vonu/url/url_pattern.hpp"

namespace {

using vonu::fuzz::check;
using vonu::url::UrlComponent;
using vonu::url::UrlPattern;
using vonu::url::UrlPatternInit;

constexpr std::array components{UrlComponent::protocol, UrlComponent::username, UrlComponent::password,
                                UrlComponent::hostname, UrlComponent::port,     UrlComponent::pathname,
                                UrlComponent::search,   UrlComponent::hash};

std::optional<std::string>& member(UrlPatternInit& init, UrlComponent c) {
    switch (c) {
    case UrlComponent::protocol:
        return init.protocol;
    case UrlComponent::username:
        return init.username;
    case UrlComponent::password:
        return init.password;
    case UrlComponent::hostname:
        return init.hostname;
    case UrlComponent::port:
        return init.port;
    case UrlComponent::pathname:
        return init.pathname;
    case UrlComponent::search:
        return init.search;
    case UrlComponent::hash:
        break;
    }
    return init.hash;
}

std::optional<UrlPatternInit> read_init(std::string_view text) {
    if (!text.starts_with('{')) {
        return std::nullopt;
    }
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    UrlPatternInit init;
    auto take = [&](const char* key, std::optional<std::string>& into) {
        if (auto it = json.find(key); it != json.end() && it->is_string()) {
            into = it->get<std::string>();
        }
    };
    take("protocol", init.protocol);
    take("username", init.username);
    take("password", init.password);
    take("hostname", init.hostname);
    take("port", init.port);
    take("pathname", init.pathname);
    take("search", init.search);
    take("hash", init.hash);
    take("baseURL", init.base_url);
    return init;
}

std::optional<UrlPattern> compile_normalised(const UrlPattern& pattern,
                                             vonu::url::UrlPatternOptions options) {
    UrlPatternInit init;
    for (auto c : components) {
        member(init, c) = pattern.pattern(c);
    }
    auto again = UrlPattern::compile(init, options);
    if (!again) {
        return std::nullopt;
    }
    return std::move(*again);
}

// The first pass may still change a pattern (a default port goes once the protocol is in lower
// case); from then on the texts must stay as they are. A normalised text need not compile again:
// a text that canonicalises to nothing (a lone newline) still separates a group from the wildcard
// after it, and the normal form, which leaves it out, joins them into ":name*".
void check_normalised_patterns(const UrlPattern& pattern, vonu::url::UrlPatternOptions options) {
    const auto second = compile_normalised(pattern, options);
    if (!second) {
        return;
    }
    const auto third = compile_normalised(*second, options);
    check(third.has_value(), "a twice normalised pattern does not compile",
          second->pattern(UrlComponent::pathname));
    for (auto c : components) {
        // Per-component texts drop one leading "#" / "?" and a trailing ":" of the protocol, so
        // such patterns are not expected to come back unchanged.
        const auto& text = second->pattern(c);
        if ((c == UrlComponent::hash && text.starts_with('#')) ||
            (c == UrlComponent::search && text.starts_with('?')) ||
            (c == UrlComponent::protocol && text.ends_with(':'))) {
            continue;
        }
        check(third->pattern(c) == text, "normalising again changes a pattern", text, third->pattern(c));
    }
}

template <class Input>
void match(const UrlPattern& pattern, const Input& input) {
    const bool tested = pattern.test(input);
    const auto result = pattern.exec(input);
    check(tested == result.has_value(), "test and exec disagree");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto fields = vonu::fuzz::split_fields(vonu::fuzz::as_text(data, size));
    const vonu::url::UrlPatternOptions options{.ignore_case = fields.size() > 3};
    std::optional<std::string_view> base;
    if (fields.size() > 2 && !fields[2].empty()) {
        base = fields[2];
    }

    // Every group and wildcard is a capture of its own, so a pattern with dozens of them in a row
    // is slow to check against even the special schemes; real patterns have a handful.
    const auto groups =
        std::ranges::count_if(fields[0], [](char c) { return c == '*' || c == ':' || c == '(' || c == '+'; });
    if (groups > 32) {
        return 0;
    }
    auto init = read_init(fields[0]);
    auto pattern = init ? UrlPattern::compile(*init, options) : UrlPattern::compile(fields[0], base, options);
    (void)vonu::url::compile_scope_pattern(fields[0]);
    if (!pattern) {
        return 0;
    }
    check_normalised_patterns(*pattern, options);
    // Matching time grows with the input length to the power of the number of adjacent groups and
    // wildcards, as in any backtracking matcher; patterns with many of them are only compiled.
    if (fields.size() < 2 || groups > 8) {
        return 0;
    }
    if (auto input = read_init(fields[1])) {
        match(*pattern, *input);
    } else {
        match(*pattern, fields[1]);
        if (auto url = vonu::url::parse(fields[1])) {
            match(*pattern, *url);
        }
    }
    return 0;
}

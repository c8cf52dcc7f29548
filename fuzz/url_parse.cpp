// The URL parser. Input: NUL-separated fields "input [\0 base [\0 setter-call]...]", where a
// setter call is one selector byte and the value. Properties: a parsed URL's serialisation parses
// again to the same serialisation with the same components, and so does every URL a setter left.
#include <optional>
#include <string>

#include "fuzz_input.hpp"
#include "vonu/url/url.hpp"

namespace {

using vonu::fuzz::check;
using vonu::url::Url;

// Re-parses the serialisation with no base, then compares href and each component; since check
// aborts, again is known to hold a value after the first check.
void check_round_trip(const Url& url, std::string_view what) {
    auto again = vonu::url::parse(url.href());
    check(again.has_value(), what, url.href(), again ? std::string_view() : again.error().message);
    check(again->href() == url.href(), what, url.href(), again->href());
    check(again->protocol() == url.protocol() && again->username() == url.username() &&
              again->password() == url.password() && again->host() == url.host() &&
              again->port() == url.port() && again->pathname() == url.pathname() &&
              again->search() == url.search() && again->hash() == url.hash() &&
              again->origin() == url.origin() && again->host_kind() == url.host_kind(),
          "components differ after re-parsing", url.href(), again->href());
}

// An empty call does nothing; otherwise the first byte picks the setter mod 10, e.g. 'A' (65)
// gives 5, set_hostname, and 9, 19 and so on reach set_hash.
void apply_setter(Url& url, std::string_view call) {
    if (call.empty()) {
        return;
    }
    const auto value = call.substr(1);
    switch (static_cast<unsigned char>(call.front()) % 10) {
    case 0:
        (void)url.set_href(value);
        break;
    case 1:
        url.set_protocol(value);
        break;
    case 2:
        url.set_username(value);
        break;
    case 3:
        url.set_password(value);
        break;
    case 4:
        url.set_host(value);
        break;
    case 5:
        url.set_hostname(value);
        break;
    case 6:
        url.set_port(value);
        break;
    case 7:
        url.set_pathname(value);
        break;
    case 8:
        url.set_search(value);
        break;
    default:
        url.set_hash(value);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto fields = vonu::fuzz::split_fields(vonu::fuzz::as_text(data, size));
    std::optional<Url> base;
    // An empty base field means no base; a base that does not parse ends the input.
    if (fields.size() > 1 && !fields[1].empty()) {
        auto parsed_base = vonu::url::parse(fields[1]);
        if (!parsed_base) {
            return 0;
        }
        base = std::move(*parsed_base);
    }
    const Url* base_ptr = base ? &*base : nullptr;
    auto url = vonu::url::parse(fields[0], base_ptr);
    // can_parse must answer the same as parse for the same input and base.
    check(url.has_value() == vonu::url::can_parse(fields[0], base_ptr), "can_parse disagrees with parse",
          fields[0]);
    if (!url) {
        return 0;
    }
    check_round_trip(*url, "serialisation does not re-parse to itself");
    // Setter calls run in order from the third field on, and the URL is checked after each one.
    for (std::size_t i = 2; i < fields.size(); ++i) {
        apply_setter(*url, fields[i]);
        check_round_trip(*url, "a setter left a URL that does not re-parse to itself");
    }
    (void)vonu::url::parse_form_urlencoded(url->query_view());
    return 0;
}

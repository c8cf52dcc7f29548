#pragma once

#include "vonu/url/url_pattern.hpp"

#include <expected>
#include <functional>
#include <string_view>

namespace vonu::url::detail {

// Whether a protocol pattern text matches one of the special schemes (an error when the text
// does not compile).
using ProtocolMatcher = std::function<std::expected<bool, ParseError>(std::string_view)>;

std::expected<UrlPatternInit, ParseError>
parse_constructor_string(std::string_view input, const ProtocolMatcher& protocol_is_special);

} // namespace vonu::url::detail

// Reads the payload of "deep-link://new-url": a JSON text holding an array of URL strings.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

#include "vonu/url/url.hpp"

namespace vonu::app {

// The parsed links, or nothing when the payload is not a string holding a JSON array of valid
// URLs; one bad entry refuses the whole payload.
std::optional<std::vector<url::Url>> read_open_urls(const nlohmann::json& payload);

} // namespace vonu::app

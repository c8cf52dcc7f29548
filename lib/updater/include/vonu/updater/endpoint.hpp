// The manifest endpoint template: placeholders filled with the running program's values.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vonu::updater {

struct PlaceholderValues {
    std::string current_version;
    std::string target;
    std::string arch;
    std::string bundle_type;
};

// Replaces every occurrence of each placeholder: first the percent-encoded forms
// ("%7B%7Bcurrent_version%7D%7D", then target, arch, bundle_type), then the literal forms
// ("{{current_version}}", ...) in the same order. The values are inserted as they are; the
// caller parses the result as a URL.
std::string fill_placeholders(std::string_view endpoint, const PlaceholderValues& values);

} // namespace vonu::updater

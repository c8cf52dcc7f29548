/*
 * Builds a manifest request address from an endpoint template by substituting four placeholder
 * values; each placeholder is replaced wherever it occurs, and a value already inserted is never
 * scanned again.
 */
#include "vonu/updater/endpoint.hpp"

#include <array>
#include <utility>

namespace vonu::updater {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Continue after the inserted value so that a value containing a placeholder is not
        // expanded again.
        pos += to.size();
    }
}

} // namespace

// Percent-encoded forms are replaced before the literal ones, so a template that holds its braces
// as %7B and %7D is filled too; for example "…/%7B%7Barch%7D%7D" with arch "x86_64" becomes
// "…/x86_64".
std::string fill_placeholders(std::string_view endpoint, const PlaceholderValues& values) {
    const std::array<std::pair<std::string_view, const std::string*>, 4> encoded = {{
        {"%7B%7Bcurrent_version%7D%7D", &values.current_version},
        {"%7B%7Btarget%7D%7D", &values.target},
        {"%7B%7Barch%7D%7D", &values.arch},
        {"%7B%7Bbundle_type%7D%7D", &values.bundle_type},
    }};
    const std::array<std::pair<std::string_view, const std::string*>, 4> literal = {{
        {"{{current_version}}", &values.current_version},
        {"{{target}}", &values.target},
        {"{{arch}}", &values.arch},
        {"{{bundle_type}}", &values.bundle_type},
    }};
    std::string result(endpoint);
    for (const auto& [placeholder, value] : encoded) {
        replace_all(result, placeholder, *value);
    }
    for (const auto& [placeholder, value] : literal) {
        replace_all(result, placeholder, *value);
    }
    return result;
}

} // namespace vonu::updater

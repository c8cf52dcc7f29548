/*
 * Maps the extension of a key to a media type by a linear scan of a ten-entry table.
 */
#include <vonu/shell/assets/serving.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace vonu::shell::assets {
namespace {

// Entries here are lowercase, and only the key's side is folded when comparing, so the table must
// stay lowercase to match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> content_types{{
    {"html", "text/html"},
    {"js", "text/javascript"},
    {"css", "text/css"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"ico", "image/x-icon"},
    {"json", "application/json"},
    {"woff2", "font/woff2"},
    {"map", "application/json"},
    {"txt", "text/plain"},
}};

} // namespace

std::string_view content_type_for(std::string_view key) noexcept {
    const std::size_t dot = key.rfind('.');
    const std::size_t slash = key.rfind('/');
    // The extension counts only when the last dot comes after the last slash, so "/v1.2/readme"
    // has none. A trailing dot leaves an empty extension, which no entry matches.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    const std::string_view extension = key.substr(dot + 1);
    for (const auto& [known, type] : content_types) {
        // ranges::equal also requires equal lengths, so "jsx" does not match "js"; "/a.JS" gives
        // text/javascript.
        const bool same = std::ranges::equal(extension, known, [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        });
        if (same) {
            return type;
        }
    }
    return "application/octet-stream";
}

} // namespace vonu::shell::assets

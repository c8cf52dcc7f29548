#include "vonu/shell/navigation.hpp"

#include <algorithm>
#include <array>

namespace vonu::shell::navigation {

bool keeps_own_pages(std::string_view window_label) {
    return window_label == "main" || window_label.starts_with("popout-");
}

bool is_own_page(std::string_view uri, std::span<const std::string> origins) {
    return std::ranges::any_of(origins, [&](const std::string& origin) {
        if (origin.empty() || !uri.starts_with(origin)) {
            return false;
        }
        // The origin must end where the path, query or fragment begins.
        return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
               uri[origin.size()] == '#';
    });
}

bool opens_outside(std::string_view uri) {
    constexpr std::array<std::string_view, 4> schemes = {"http:", "https:", "mailto:", "tel:"};
    return std::ranges::any_of(schemes, [&](std::string_view scheme) { return uri.starts_with(scheme); });
}

std::string safe_file_name(std::string_view suggested) {
    // The last part of a path in either convention.
    if (const auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) {
        suggested.remove_prefix(slash + 1);
    }
    std::string name;
    for (const char c : suggested) {
        const auto byte = static_cast<unsigned char>(c);
        // Control characters would hide the name's end or forge lines in listings.
        if (byte < 0x20 || byte == 0x7f) {
            continue;
        }
        name += c;
    }
    // Hidden files and names that start or end in blanks are not what a user expects to find.
    const auto first = name.find_first_not_of(". ");
    name = first == std::string::npos ? std::string() : name.substr(first);
    while (!name.empty() && (name.back() == ' ' || name.back() == '.')) {
        name.pop_back();
    }
    constexpr std::size_t max_bytes = 200;
    if (name.size() > max_bytes) {
        std::size_t cut = max_bytes;
        // Do not split a UTF-8 character.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) {
            --cut;
        }
        name.resize(cut);
    }
    return name.empty() ? std::string("download") : name;
}

std::optional<std::filesystem::path> unused_path(const std::filesystem::path& folder, const std::string& name) {
    std::error_code error;
    auto candidate = folder / name;
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, error))) {
        return candidate;
    }
    const auto dot = name.find('.', 1);
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    for (int number = 1; number < 10000; ++number) {
        candidate = folder / (stem + " (" + std::to_string(number) + ")" + extension);
        if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, error))) {
            return candidate;
        }
    }
    return std::nullopt;
}

} // namespace vonu::shell::navigation

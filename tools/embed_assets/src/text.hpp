#pragma once

#include <string>
#include <string_view>

namespace vonu::tools::embed_assets {

// Builds text by appending views. GCC 12 reports false -Wrestrict overlaps for chains of
// `"literal" + std::string` at -O2 and above; plain appends avoid that pattern altogether.
template <typename... Parts>
void append_all(std::string& out, const Parts&... parts) {
    (out.append(std::string_view{parts}), ...);
}

template <typename... Parts>
[[nodiscard]] std::string concat(const Parts&... parts) {
    std::string out;
    append_all(out, parts...);
    return out;
}

} // namespace vonu::tools::embed_assets

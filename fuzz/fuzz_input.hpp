// Helpers the fuzz targets share: splitting one input into fields, and failing loudly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace vonu::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The parts of `text` between NUL bytes (NUL separates fields because it is the one byte the
// readers' real inputs rarely hold). Always at least one part.
inline std::vector<std::string_view> split_fields(std::string_view text, char separator = '\0') {
    std::vector<std::string_view> fields;
    while (true) {
        const auto end = text.find(separator);
        fields.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            return fields;
        }
        text.remove_prefix(end + 1);
    }
}

// A broken property: says which and what, then aborts so libFuzzer keeps the input.
[[noreturn]] inline void property_failed(std::string_view what, std::string_view first = {},
                                         std::string_view second = {}) {
    std::fprintf(stderr, "property failed: %.*s\n  first:  [%.*s]\n  second: [%.*s]\n",
                 static_cast<int>(what.size()), what.data(), static_cast<int>(first.size()), first.data(),
                 static_cast<int>(second.size()), second.data());
    std::abort();
}

inline void check(bool holds, std::string_view what, std::string_view first = {},
                  std::string_view second = {}) {
    if (!holds) {
        property_failed(what, first, second);
    }
}

} // namespace vonu::fuzz

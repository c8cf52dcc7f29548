// Kinds of resources that more than one command group reads from the shared resource table.
#pragma once

#include <cstdint>
#include <vector>

namespace vonu::shell::detail {

// An image the page made: 8-bit RGBA pixels, rows top to bottom.
struct RgbaImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

} // namespace vonu::shell::detail

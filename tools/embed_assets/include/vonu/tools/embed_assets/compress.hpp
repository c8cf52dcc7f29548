#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vonu::tools::embed_assets {

// One complete brotli stream of `plain` at the highest quality, with the window no larger than the
// input needs (which keeps the decoder's ring buffer small for small files). `key` picks the
// encoder's text mode for text files; it changes the size, never the decoded bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string>
brotli_compress(std::span<const std::uint8_t> plain, std::string_view key);

} // namespace vonu::tools::embed_assets

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vonu::tools::embed_assets {

// The content security policy's hash source for these bytes: "'sha256-", the standard base64 (with
// padding) of their SHA-256 digest, and "'". Always 53 characters.
[[nodiscard]] std::string sha256_source(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string sha256_source(std::string_view text);

} // namespace vonu::tools::embed_assets

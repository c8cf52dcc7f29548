/*
 * Reads a whole file in binary into a string sized from the file's reported size. It returns
 * nothing when the size is unavailable, the file will not open, fewer bytes arrive, or bytes
 * remain afterwards, as when the file grew after its size was taken.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace vonu::tools::embed_assets {

// The whole file, or nothing when it cannot be read.
[[nodiscard]] inline std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) || in.peek() != EOF) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace vonu::tools::embed_assets

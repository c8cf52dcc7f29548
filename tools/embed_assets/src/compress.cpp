/*
 * Compresses one asset with Brotli at maximum quality. Keys ending in a web text extension get
 * text mode, and the window is the smallest that covers the input. The output buffer is sized by
 * the encoder's worst-case bound and then shrunk to the bytes actually written. Failures come back
 * as an error string, not an exception.
 */
#include <vonu/tools/embed_assets/compress.hpp>

#include <array>

#include <brotli/encode.h>

namespace vonu::tools::embed_assets {
namespace {

BrotliEncoderMode mode_for(std::string_view key) {
    constexpr std::array<std::string_view, 8> text_extensions{".html", ".js",   ".mjs", ".css",
                                                              ".svg",  ".json", ".map", ".txt"};
    for (const std::string_view extension : text_extensions) {
        if (key.ends_with(extension)) {
            return BROTLI_MODE_TEXT;
        }
    }
    return BROTLI_MODE_GENERIC;
}

// Grows the window until its usable size, 2^bits minus 16, reaches the input size, stopping at the
// maximum. Starting from 10, 2^10 − 16 = 1008 covers a 1000-byte input, while 1009 bytes needs 11.
int window_bits_for(std::size_t size) {
    int bits = BROTLI_MIN_WINDOW_BITS;
    while (bits < BROTLI_MAX_WINDOW_BITS && (std::size_t{1} << bits) - 16 < size) {
        ++bits;
    }
    return bits;
}

} // namespace

std::expected<std::vector<std::uint8_t>, std::string> brotli_compress(std::span<const std::uint8_t> plain,
                                                                      std::string_view key) {
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
    // A zero bound means the input is too large for the encoder to bound, so nothing is attempted.
    if (size == 0) {
        return std::unexpected("too large to compress");
    }
    std::vector<std::uint8_t> stream(size);
    const BROTLI_BOOL done =
        BrotliEncoderCompress(BROTLI_MAX_QUALITY, window_bits_for(plain.size()), mode_for(key), plain.size(),
                              plain.data(), &size, stream.data());
    if (done != BROTLI_TRUE) {
        return std::unexpected("brotli compression failed");
    }
    // Trims the worst-case allocation down to the compressed length the encoder stored back into
    // size.
    stream.resize(size);
    return stream;
}

} // namespace vonu::tools::embed_assets

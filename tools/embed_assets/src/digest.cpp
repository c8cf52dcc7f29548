/*
 * Produces a quoted "'sha256-<base64>'" token for bytes or text, in the form of a
 * Content-Security-Policy hash source, using libsodium's SHA-256 and padded standard base64. The
 * text overload reads the characters as bytes and forwards to the byte overload.
 */
#include <vonu/tools/embed_assets/digest.hpp>

#include <array>
#include <stdexcept>

#include <sodium.h>

#include "text.hpp"

namespace vonu::tools::embed_assets {

std::string sha256_source(std::span<const std::uint8_t> bytes) {
    // sodium_init runs only on the first call; the static keeps its outcome, so a failed
    // initialisation is reported on every later call too.
    static const bool ready = sodium_init() >= 0;
    if (!ready) {
        throw std::runtime_error("libsodium could not be initialised");
    }
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
    std::array<char, sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, variant)> base64{};
    sodium_bin2base64(base64.data(), base64.size(), digest.data(), digest.size(), variant);
    return concat("'sha256-", std::string_view{base64.data()}, "'");
}

std::string sha256_source(std::string_view text) {
    return sha256_source(std::span{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

} // namespace vonu::tools::embed_assets

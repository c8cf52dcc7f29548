#include <vonu/shell/assets/embedded_asset_table.hpp>

#include <algorithm>
#include <array>
#include <string>

#include <brotli/decode.h>

namespace vonu::shell::assets {
namespace {

template <typename Entry>
const Entry* find_by_key(std::span<const Entry> entries, std::string_view key) noexcept {
    // std::string_view orders by unsigned bytes, the order the generator sorts the keys in.
    const auto it = std::ranges::lower_bound(entries, key, {}, &Entry::key);
    if (it == entries.end() || it->key != key) {
        return nullptr;
    }
    return &*it;
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Request URIs arrive percent-encoded while keys hold the file names as they are, so a file whose
// name needs escaping ("/a b.png" requested as "/a%20b.png") is still found.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

} // namespace

const EmbeddedFile* EmbeddedAssetTable::find_file(std::string_view key) const noexcept {
    return find_by_key(files, key);
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetTable::read_file(std::string_view key) const {
    const EmbeddedFile* file = find_file(key);
    if (file == nullptr) {
        return std::nullopt;
    }
    // The plain size is known, so one exact allocation and one pass of the decoder suffice; a
    // stream that does not end exactly there is refused.
    std::vector<std::uint8_t> plain(std::max<std::size_t>(file->plain_size, 1));
    std::size_t decoded_size = file->plain_size;
    const BrotliDecoderResult result =
        BrotliDecoderDecompress(file->data.size(), file->data.data(), &decoded_size, plain.data());
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != file->plain_size) {
        return std::nullopt;
    }
    plain.resize(decoded_size);
    return plain;
}

std::optional<std::string_view> EmbeddedAssetTable::resolve_request_path(std::string_view path) const {
    path = path.substr(0, path.find_first_of("?#"));
    std::string key = percent_decode(path);
    if (!key.starts_with('/')) {
        key.insert(key.begin(), '/');
    }
    const std::array<std::string, 3> candidates{key, key + ".html", key + "/index.html"};
    for (const std::string& candidate : candidates) {
        if (const EmbeddedFile* file = find_file(candidate)) {
            return file->key;
        }
    }
    if (const EmbeddedFile* page = find_file("/index.html")) {
        return page->key;
    }
    return std::nullopt;
}

std::span<const PolicyHash> EmbeddedAssetTable::hashes_for_page(std::string_view key) const noexcept {
    const PageHashes* page = find_by_key(page_hashes, key);
    return page == nullptr ? std::span<const PolicyHash>{} : page->hashes;
}

} // namespace vonu::shell::assets

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vonu::shell::assets {

// Which directive of the content security policy a hash belongs to.
enum class HashKind : std::uint8_t { script, style };

// One hash source of the content security policy: `source` is the whole source text,
// "'sha256-<standard base64 of the digest>'" with its single quotes.
struct PolicyHash {
    HashKind kind;
    std::string_view source;
};

// One file of the built page: `data` is a single complete brotli stream of the file's
// `plain_size` bytes.
struct EmbeddedFile {
    std::string_view key;
    std::span<const std::uint8_t> data;
    std::size_t plain_size;
};

// The hashes of the inline scripts (and styles) of one HTML page, in document order.
struct PageHashes {
    std::string_view key;
    std::span<const PolicyHash> hashes;
};

// The page compiled into the program. Every part refers to constant data of the program (the
// table is generated when the program is built); copying the table copies a few views, never the
// files. Read-only, so any thread may use it without locking.
//
// Keys are the file's path below the page's directory with "/" separators and a leading "/"
// ("/assets/index-x.js"), compared exactly. `files` and `page_hashes` are sorted by key, as
// unsigned bytes, so lookups are binary searches; `script_hashes` holds one hash per ".js" file
// (of its plain bytes) in the order of `files`.
struct EmbeddedAssetTable {
    std::span<const EmbeddedFile> files;
    std::span<const PolicyHash> script_hashes;
    std::span<const PageHashes> page_hashes;

    // The file stored under exactly this key, or nullptr.
    [[nodiscard]] const EmbeddedFile* find_file(std::string_view key) const noexcept;

    // The plain bytes of the file under exactly this key; nothing when there is no such file (or
    // its stored stream is damaged, which a generated table never is). Decompresses on every call.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> read_file(std::string_view key) const;

    // The key that answers a request for `path`, the path of a request URI. A query or fragment is
    // cut off; percent escapes (%XX) are decoded, malformed ones kept as written; a leading "/" is
    // added when missing. Then the first existing key of: the path, the path + ".html", the path +
    // "/index.html", "/index.html". Dot segments are not resolved: keys are exact, so "/../x" is
    // simply a key that does not exist. The view refers to the table's constant data; nothing when
    // even "/index.html" is missing.
    [[nodiscard]] std::optional<std::string_view> resolve_request_path(std::string_view path) const;

    // The hashes that `page_hashes` files under this page key; empty when it files none.
    [[nodiscard]] std::span<const PolicyHash> hashes_for_page(std::string_view key) const noexcept;
};

} // namespace vonu::shell::assets

/*
 * Turns a directory into a CollectedTable. collect_directory lists every regular file recursively
 * and keys each one as "/" plus its generic relative path. It sorts by key, then reads and
 * brotli-compresses each file in key order. Along the way it records a SHA-256 source for each
 * ".js" file, and collect_page records one for each inline script of an ".html" page. The first
 * failing step ends the walk with a message and returns no partial table. Because files,
 * script_hashes and pages are all filled in that single key order, they need no further sorting.
 */
#include <vonu/tools/embed_assets/asset_table.hpp>

#include <algorithm>
#include <numeric>
#include <span>
#include <system_error>

#include <vonu/tools/embed_assets/compress.hpp>
#include <vonu/tools/embed_assets/digest.hpp>
#include <vonu/tools/embed_assets/inline_scripts.hpp>

#include "read_file.hpp"
#include "text.hpp"

namespace vonu::tools::embed_assets {
namespace {

namespace fs = std::filesystem;

// Hashes each inline script of one page, in document order. A page without inline scripts still
// comes back, with an empty list.
std::expected<CollectedPage, std::string> collect_page(const std::string& key, std::string_view html) {
    CollectedPage page{key, {}};
    for (const std::string_view script : inline_scripts(html)) {
        // The web view hashes the script's text after the parser has turned CR LF and CR into LF
        // and NUL into U+FFFD; listing the hash of the stored bytes would then refuse the script.
        if (script.find_first_of(std::string_view{"\r\0", 2}) != std::string_view::npos) {
            // One bad script fails the whole page, and with it the whole collection.
            return std::unexpected(
                concat("an inline script of ", key,
                       " holds a carriage return or a NUL character; save the page with LF "
                       "line ends"));
        }
        page.script_hashes.push_back(sha256_source(script));
    }
    return page;
}

} // namespace

std::expected<CollectedTable, std::string> collect_directory(const fs::path& directory) {
    std::error_code error;
    if (!fs::is_directory(directory, error)) {
        return std::unexpected(concat(directory.string(), " is not a directory"));
    }
    std::vector<fs::path> paths;
    // The error_code overloads keep listing errors from throwing. A failing is_regular_file also
    // sets error, which ends the loop and is reported below.
    for (fs::recursive_directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file(error)) {
            paths.push_back(it->path());
        }
    }
    if (error) {
        return std::unexpected(concat("cannot list ", directory.string(), ": ", error.message()));
    }
    if (paths.empty()) {
        return std::unexpected(concat(directory.string(), " holds no files"));
    }

    // Keys order everything, so that the output depends only on the directory's contents.
    std::vector<std::string> keys;
    for (const fs::path& path : paths) {
        keys.push_back(concat("/", path.lexically_relative(directory).generic_string()));
    }
    // Sorting indices instead of paths keeps each key beside its path. std::string compares
    // through char_traits<char>, which orders as unsigned bytes, so "/B.js" sorts before "/a.js".
    std::vector<std::size_t> order(paths.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::sort(order, {}, [&](std::size_t i) -> const std::string& { return keys[i]; });

    CollectedTable table;
    for (const std::size_t i : order) {
        const std::string& key = keys[i];
        const std::optional<std::string> bytes = read_whole_file(paths[i]);
        if (!bytes) {
            return std::unexpected(concat("cannot read ", paths[i].string()));
        }
        // The file's bytes are viewed as unsigned without copying, and the view is valid only
        // while bytes lives.
        const std::span plain{reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()};
        auto compressed = brotli_compress(plain, key);
        if (!compressed) {
            return std::unexpected(concat(key, ": ", compressed.error()));
        }
        if (key.ends_with(".js")) {
            table.script_hashes.push_back(sha256_source(plain));
        }
        if (key.ends_with(".html")) {
            auto page = collect_page(key, *bytes);
            if (!page) {
                return std::unexpected(page.error());
            }
            table.pages.push_back(std::move(*page));
        }
        // plain_size is the uncompressed length, stored beside the compressed bytes.
        table.files.push_back({key, bytes->size(), std::move(*compressed)});
    }
    return table;
}

} // namespace vonu::tools::embed_assets

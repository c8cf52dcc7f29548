#include <vonu/tools/embed_assets/asset_table.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include <vonu/tools/embed_assets/compress.hpp>
#include <vonu/tools/embed_assets/digest.hpp>
#include <vonu/tools/embed_assets/inline_scripts.hpp>

namespace vonu::tools::embed_assets {
namespace {

namespace fs = std::filesystem;

std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected("cannot open " + path.string());
    }
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return std::unexpected("cannot read " + path.string());
    }
    return bytes;
}

std::expected<CollectedPage, std::string> collect_page(std::string key,
                                                       const std::vector<std::uint8_t>& bytes) {
    const std::string_view html{reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    CollectedPage page{std::move(key), {}};
    for (const std::string_view script : inline_scripts(html)) {
        // The web view hashes the script's text after the parser has turned CR LF and CR into LF
        // and NUL into U+FFFD; listing the hash of the stored bytes would then refuse the script.
        if (script.find_first_of(std::string_view{"\r\0", 2}) != std::string_view::npos) {
            return std::unexpected(
                "an inline script of " + page.key +
                " holds a carriage return or a NUL character; save the page with LF line ends");
        }
        page.script_hashes.push_back(sha256_source(script));
    }
    return page;
}

} // namespace

std::expected<CollectedTable, std::string> collect_directory(const fs::path& directory) {
    std::error_code error;
    if (!fs::is_directory(directory, error)) {
        return std::unexpected(directory.string() + " is not a directory");
    }
    std::vector<fs::path> paths;
    for (fs::recursive_directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file(error)) {
            paths.push_back(it->path());
        }
    }
    if (error) {
        return std::unexpected("cannot list " + directory.string() + ": " + error.message());
    }
    if (paths.empty()) {
        return std::unexpected(directory.string() + " holds no files");
    }

    CollectedTable table;
    for (const fs::path& path : paths) {
        auto bytes = read_bytes(path);
        if (!bytes) {
            return std::unexpected(bytes.error());
        }
        std::string key = "/" + path.lexically_relative(directory).generic_string();
        auto compressed = brotli_compress(*bytes, key);
        if (!compressed) {
            return std::unexpected(key + ": " + compressed.error());
        }
        if (key.ends_with(".html")) {
            auto page = collect_page(key, *bytes);
            if (!page) {
                return std::unexpected(page.error());
            }
            table.pages.push_back(std::move(*page));
        }
        table.files.push_back({std::move(key), bytes->size(), std::move(*compressed)});
        // The hash of a script file is kept beside it until the files are sorted.
        if (table.files.back().key.ends_with(".js")) {
            table.script_hashes.push_back(sha256_source(*bytes));
        } else {
            table.script_hashes.emplace_back();
        }
    }

    std::vector<std::size_t> order(table.files.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::ranges::sort(order, {}, [&](std::size_t i) -> const std::string& { return table.files[i].key; });
    CollectedTable sorted;
    for (const std::size_t i : order) {
        sorted.files.push_back(std::move(table.files[i]));
        if (!table.script_hashes[i].empty()) {
            sorted.script_hashes.push_back(std::move(table.script_hashes[i]));
        }
    }
    sorted.pages = std::move(table.pages);
    std::ranges::sort(sorted.pages, {}, &CollectedPage::key);
    return sorted;
}

} // namespace vonu::tools::embed_assets

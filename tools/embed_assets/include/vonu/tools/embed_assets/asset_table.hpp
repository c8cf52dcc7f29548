#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vonu::tools::embed_assets {

struct CollectedFile {
    std::string key; // "/" + path below the directory, "/" separators
    std::size_t plain_size;
    std::vector<std::uint8_t> compressed;
};

struct CollectedPage {
    std::string key;
    std::vector<std::string> script_hashes; // of its inline scripts, in document order
};

// A directory made ready for embedding. Everything is sorted by key as unsigned bytes: `files`,
// `pages`, and `script_hashes` (one per ".js" file, in the order of the files), so the output
// depends only on the directory's contents.
struct CollectedTable {
    std::vector<CollectedFile> files;
    std::vector<std::string> script_hashes;
    std::vector<CollectedPage> pages; // every ".html" file, also one without inline scripts
};

// Reads every regular file below `directory`, compresses it and computes the policy hashes. Fails
// with a message on an unreadable file, an empty directory or an inline script that the web view
// would hash differently from its stored text (one holding a carriage return or a NUL, which the
// HTML parser rewrites).
[[nodiscard]] std::expected<CollectedTable, std::string>
collect_directory(const std::filesystem::path& directory);

// The generated C++ source that defines the table as constant data and the function
// `function_name` ("ns::name", namespaces optional) returning it, declared in `header`.
[[nodiscard]] std::string render_table_source(const CollectedTable& table, std::string_view function_name,
                                              std::string_view header);

} // namespace vonu::tools::embed_assets

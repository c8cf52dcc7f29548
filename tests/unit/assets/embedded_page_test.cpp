/*
 * Checks the table compiled into the program against the real frontend build. Every file under
 * dist must be readable from the table, identical to its file, and no file may be embedded beyond
 * them. The one inline script of the source index.html must be listed as that page's hash and must
 * end the policy served for a client route. The table also needs one shared script hash per .js
 * file and the favicon files.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vonu/shell/assets/embedded.hpp>
#include <vonu/shell/assets/serving.hpp>
#include <vonu/tools/embed_assets/digest.hpp>
#include <vonu/tools/embed_assets/inline_scripts.hpp>

namespace {

namespace fs = std::filesystem;
using vonu::shell::assets::embedded_asset_table;

const fs::path frontend_dir{VONU_FRONTEND_DIR};

std::string file_text(const fs::path& path) {
    std::string text(fs::file_size(path), '\0');
    std::ifstream(path, std::ios::binary).read(text.data(), std::ssize(text));
    return text;
}

// The program must carry exactly the page that the build wrote, file for file.
TEST(AssetsEmbeddedPage, HoldsEveryBuiltFileByteForByte) {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(frontend_dir / "dist")) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::string key = "/";
        // The key is "/" plus the path relative to dist in generic form, so separators are forward
        // slashes, as in the table's keys.
        key += entry.path().lexically_relative(frontend_dir / "dist").generic_string();
        SCOPED_TRACE(key);
        const std::string plain = file_text(entry.path());
        const auto read = embedded_asset_table().read_file(key);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(std::string(read->begin(), read->end()), plain);
        ++count;
    }
    // Matching counts means the table holds no file beyond those found under dist.
    EXPECT_EQ(embedded_asset_table().files.size(), count);
}

TEST(AssetsEmbeddedPage, ListsTheThemeBootstrapOfTheSourcePage) {
    // The build must carry the one inline script of index.html over unchanged, or its hash in the
    // policy would not be the script's.
    const std::string source = file_text(frontend_dir / "index.html");
    const auto scripts = vonu::tools::embed_assets::inline_scripts(source);
    ASSERT_EQ(scripts.size(), 1U);
    const std::string bootstrap_hash = vonu::tools::embed_assets::sha256_source(scripts[0]);

    const auto hashes = embedded_asset_table().hashes_for_page("/index.html");
    ASSERT_EQ(hashes.size(), 1U);
    EXPECT_EQ(hashes[0].source, bootstrap_hash);

    // A client route is served index.html, and the page hash comes last in script-src, so the
    // policy ends with a space and the bootstrap hash.
    const auto served = embedded_asset_table().resolve_request_path("/chat/agent-1");
    ASSERT_EQ(served, std::optional<std::string_view>{"/index.html"});
    const auto policy = vonu::shell::assets::policy_for("script-src 'self'", embedded_asset_table(), *served);
    ASSERT_TRUE(policy.has_value());
    EXPECT_TRUE(policy->ends_with(" " + bootstrap_hash));
}

TEST(AssetsEmbeddedPage, HasOneScriptHashPerScriptFile) {
    std::size_t scripts = 0;
    for (const auto& file : embedded_asset_table().files) {
        // Script files are counted by a ".js" key suffix.
        scripts += file.key.ends_with(".js") ? 1 : 0;
    }
    EXPECT_GE(scripts, 1U);
    EXPECT_EQ(embedded_asset_table().script_hashes.size(), scripts);
    for (const auto& key : {"/index.html", "/favicon.svg", "/favicon.png", "/favicon.ico"}) {
        EXPECT_NE(embedded_asset_table().find_file(key), nullptr) << key;
    }
}

} // namespace

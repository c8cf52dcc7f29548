/*
 * Tests the embed_assets tool in two ways: through the table it generated from the fixture
 * directory at build time, and by calling collect_directory and render_table_source on directories
 * made during the test. The generated table is checked for key order, for script hashes shared by
 * the whole site and those of each page, for exact round trips through read_file, and for its
 * compressed form. Scratch directories cover which files get page entries or script hashes and
 * which inputs are refused. A parameterized suite pins sha256_source's output format against
 * reference digests.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <vonu/tools/embed_assets/asset_table.hpp>
#include <vonu/tools/embed_assets/digest.hpp>

#include "fixture_asset_table.hpp"

namespace {

namespace fs = std::filesystem;
using vonu::shell::assets::EmbeddedAssetTable;
using vonu::shell::assets::HashKind;
using vonu::shell::assets::PolicyHash;
using vonu::shell::assets::testing::fixture_asset_table;

// The files under this directory are read back and compared byte for byte with what the table
// returns.
const fs::path fixture_dir{VONU_ASSETS_FIXTURE_DIR};

// Computed when the fixture was made, independently of the tool:
//   openssl dgst -sha256 -binary assets/app.js | base64
//   printf '%s' '<the inline script of index.html>' | openssl dgst -sha256 -binary | base64
constexpr std::string_view app_js_hash = "'sha256-7wiWJeVXqMxTih+gwEc6GdTg+zFGwA50Yzz1/s9Q9jo='";
constexpr std::string_view chunk_js_hash = "'sha256-AW6uFJ5dCXbZ3AsdAIrw1z8WPkjngs3k6SxUGwPATh4='";
constexpr std::string_view index_inline_hash = "'sha256-E3kZUpz7uOX0OrCSTmYSKkM1XMnFZdlqlctZ3odwUoA='";

// The buffer is sized from file_size first so that one read fills it with the whole file.
std::vector<std::uint8_t> file_bytes(const fs::path& path) {
    std::vector<std::uint8_t> bytes(fs::file_size(path));
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), std::ssize(bytes));
    return bytes;
}

// Flattens the hashes to their source texts for easy comparison. It also checks, without stopping
// the test, that each one is of script kind.
std::vector<std::string_view> sources(std::span<const PolicyHash> hashes) {
    std::vector<std::string_view> out;
    for (const PolicyHash& hash : hashes) {
        EXPECT_EQ(hash.kind, HashKind::script);
        out.push_back(hash.source);
    }
    return out;
}

// A scratch directory removed again at the end of a test.
class ScratchDir {
public:
    // A random suffix keeps concurrent or repeated runs from sharing a directory.
    ScratchDir()
        : m_path(fs::temp_directory_path() / ("vonu-assets-" + std::to_string(std::random_device{}()))) {
        fs::create_directories(m_path);
    }
    ~ScratchDir() {
        // The error_code overload is used so that a failed cleanup cannot throw from the
        // destructor.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    // Copying is deleted so that only one object ever removes the directory.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& path() const { return m_path; }
    // Parent directories are created first so nested names such as "b/c.html" can be written.
    void write(const std::string& name, std::string_view contents) const {
        fs::create_directories((m_path / name).parent_path());
        std::ofstream(m_path / name, std::ios::binary) << contents;
    }

private:
    fs::path m_path;
};

// Keys are compared byte by byte, so "/assets/app.js" sorts before "/assets/chunk.js", both sort
// before "/index.html" because 'a' < 'i', and "/logo.png" comes last.
TEST(AssetsEmbedTool, KeysAreThePathsWithALeadingSlashSortedAsBytes) {
    std::vector<std::string_view> keys;
    for (const auto& file : fixture_asset_table().files) {
        keys.push_back(file.key);
    }
    EXPECT_EQ(keys, (std::vector<std::string_view>{"/assets/app.js", "/assets/chunk.js", "/index.html",
                                                   "/logo.png"}));
}

// The shared list holds only the .js files, in key order. The inline script of index.html is not
// in it; it appears in the page hashes instead.
TEST(AssetsEmbedTool, ScriptHashesAreThoseOfThePlainScriptFilesInKeyOrder) {
    EXPECT_EQ(sources(fixture_asset_table().script_hashes),
              (std::vector<std::string_view>{app_js_hash, chunk_js_hash}));
}

TEST(AssetsEmbedTool, PageHashesListTheInlineScriptOfEachPage) {
    const EmbeddedAssetTable& table = fixture_asset_table();
    ASSERT_EQ(table.page_hashes.size(), 1U);
    EXPECT_EQ(table.page_hashes[0].key, "/index.html");
    EXPECT_EQ(sources(table.page_hashes[0].hashes), (std::vector<std::string_view>{index_inline_hash}));
    EXPECT_EQ(sources(table.hashes_for_page("/index.html")), sources(table.page_hashes[0].hashes));
    // A key with no page entry gets an empty list, not an error.
    EXPECT_TRUE(table.hashes_for_page("/other.html").empty());
}

TEST(AssetsEmbedTool, EveryFileRoundTripsByteForByte) {
    const EmbeddedAssetTable& table = fixture_asset_table();
    for (const auto& file : table.files) {
        SCOPED_TRACE(file.key);
        // substr(1) drops the key's leading slash so it can be joined to the fixture directory.
        const std::vector<std::uint8_t> plain = file_bytes(fixture_dir / file.key.substr(1));
        EXPECT_EQ(file.plain_size, plain.size());
        const auto read = table.read_file(file.key);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, plain);
    }
}

// The output buffer is 64 bytes larger than the recorded size, so a stream that decodes too long
// shows up as a wrong count rather than as a demand for more output. SUCCESS means the stream
// reached its end, and zero input left means no bytes trail after it.
TEST(AssetsEmbedTool, EveryFileIsOneCompleteBrotliStream) {
    for (const auto& file : fixture_asset_table().files) {
        SCOPED_TRACE(file.key);
        BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        ASSERT_NE(decoder, nullptr);
        std::size_t available_in = file.data.size();
        const std::uint8_t* next_in = file.data.data();
        std::vector<std::uint8_t> out(file.plain_size + 64);
        std::size_t available_out = out.size();
        std::uint8_t* next_out = out.data();
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in,
                                                                         &available_out, &next_out, nullptr);
        EXPECT_EQ(result, BROTLI_DECODER_RESULT_SUCCESS);
        EXPECT_EQ(available_in, 0U) << "bytes after the end of the stream";
        EXPECT_EQ(out.size() - available_out, file.plain_size);
        BrotliDecoderDestroyInstance(decoder);
    }
}

// Files are stored compressed even when that does not help. The PNG grows by more than 0 and at
// most 8 bytes, while the HTML page shrinks.
TEST(AssetsEmbedTool, AnAlreadyCompressedFileIsStoredCompressedAndAFewBytesLonger) {
    const auto* png = fixture_asset_table().find_file("/logo.png");
    ASSERT_NE(png, nullptr);
    EXPECT_GT(png->data.size(), png->plain_size);
    EXPECT_LE(png->data.size(), png->plain_size + 8);

    const auto* page = fixture_asset_table().find_file("/index.html");
    ASSERT_NE(page, nullptr);
    EXPECT_LT(page->data.size(), page->plain_size);
}

// Two separate runs over the same directory must render identical source text.
TEST(AssetsEmbedTool, OutputDependsOnlyOnTheDirectory) {
    const auto first = vonu::tools::embed_assets::collect_directory(fixture_dir);
    const auto second = vonu::tools::embed_assets::collect_directory(fixture_dir);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(vonu::tools::embed_assets::render_table_source(*first, "f", "h.hpp"),
              vonu::tools::embed_assets::render_table_source(*second, "f", "h.hpp"));
}

// Every .html file gets a page entry, even one without scripts, and pages come in key order.
// Scripts with a src attribute are not hashed. Only the .js file gets a shared hash, so x.mjs gets
// none.
TEST(AssetsEmbedTool, EveryHtmlFileGetsAPageEntryAndOnlyJsFilesAScriptHash) {
    ScratchDir dir;
    dir.write("a.html", "<p>no scripts</p>");
    dir.write("b/c.html", "<script>one()</script><script src=/x.js></script><script>two()</script>");
    dir.write("x.mjs", "export {};");
    dir.write("y.js", "");
    const auto table = vonu::tools::embed_assets::collect_directory(dir.path());
    ASSERT_TRUE(table.has_value()) << table.error();
    ASSERT_EQ(table->pages.size(), 2U);
    EXPECT_EQ(table->pages[0].key, "/a.html");
    EXPECT_TRUE(table->pages[0].script_hashes.empty());
    EXPECT_EQ(table->pages[1].key, "/b/c.html");
    EXPECT_EQ(
        table->pages[1].script_hashes,
        (std::vector<std::string>{vonu::tools::embed_assets::sha256_source(std::string_view{"one()"}),
                                  vonu::tools::embed_assets::sha256_source(std::string_view{"two()"})}));
    EXPECT_EQ(table->script_hashes,
              (std::vector<std::string>{"'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"}));
}

TEST(AssetsEmbedTool, RefusesWhatItCannotEmbedFaithfully) {
    ScratchDir empty;
    // Both an empty directory and one that does not exist are refused.
    EXPECT_FALSE(vonu::tools::embed_assets::collect_directory(empty.path()).has_value());
    EXPECT_FALSE(vonu::tools::embed_assets::collect_directory(empty.path() / "missing").has_value());

    // The web view hashes the script with its CR LF turned into LF, so the stored text's hash
    // would never match.
    ScratchDir crlf;
    crlf.write("index.html", "<script>\r\nrun()\r\n</script>");
    const auto table = vonu::tools::embed_assets::collect_directory(crlf.path());
    ASSERT_FALSE(table.has_value());
    // The error names the offending page key.
    EXPECT_NE(table.error().find("/index.html"), std::string::npos);
}

struct DigestCase {
    std::string_view text;
    std::string_view source;
};

class Digest : public ::testing::TestWithParam<DigestCase> {};

// The result is 53 characters: a quote, "sha256-" (7), 44 base64 characters for the 32-byte
// digest, and a closing quote, so 1 + 7 + 44 + 1 = 53. The third case reuses index_inline_hash,
// which ties that constant to the fixture page's inline script.
TEST_P(Digest, IsTheQuotedBase64OfTheSha256) {
    const std::string source = vonu::tools::embed_assets::sha256_source(GetParam().text);
    EXPECT_EQ(source, GetParam().source);
    EXPECT_EQ(source.size(), 53U);
}

// Expected values from `printf '%s' TEXT | openssl dgst -sha256 -binary | base64`.
INSTANTIATE_TEST_SUITE_P(
    Assets, Digest,
    ::testing::Values(DigestCase{"", "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"},
                      DigestCase{"abc", "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='"},
                      DigestCase{"document.documentElement.dataset.fixture = \"ready\";",
                                 index_inline_hash}));

} // namespace

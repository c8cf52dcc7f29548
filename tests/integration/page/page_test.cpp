// The embedded page in the real web view: its policy, its bytes, and who may call the shell.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/real_app.hpp"
#include "vonu/shell/assets/embedded_asset_table.hpp"

namespace {

using namespace vonu::test;
using vonu::shell::AppHandle;
using vonu::shell::assets::EmbeddedAssetTable;
using vonu::shell::assets::EmbeddedFile;

// Decodes a JSON string result of evaluate.
std::string text_of(const std::string& json) {
    auto value = nlohmann::json::parse(json, nullptr, false);
    return value.is_string() ? value.get<std::string>() : json;
}

bool loaded(AppHandle app, const std::string& label) {
    return eval(app, label, "document.readyState === 'complete' && location.protocol === 'vonu-app:'") == "true";
}

// Runs the real app on `table` and hands it to `checks` once "main" has loaded.
void run_app(const EmbeddedAssetTable& table, const std::function<void(AppHandle)>& checks) {
    run_real_app(checks, {.adjust = {},
                          .context = [&table] { return vonu::config::build_app_context(table); },
                          .ready = [](AppHandle app) { return loaded(app, "main"); }});
}

std::vector<std::uint8_t> brotli(const std::string& plain) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 64);
    std::size_t size = out.size();
    EXPECT_EQ(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data()),
              BROTLI_TRUE);
    out.resize(size);
    return out;
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        text += hex[byte >> 4];
        text += hex[byte & 0xf];
    }
    return text;
}

TEST(PageInWebView, ListedInlineScriptRunsBeforeTheModule) {
    run_app(vonu::shell::assets::embedded_asset_table(), [](AppHandle app) {
        // Written by the inline bootstrap; Xvfb prefers the light scheme.
        EXPECT_EQ(text_of(eval(app, "main", "document.documentElement.dataset.theme || 'unset'")), "light");
        // Module scripts run after the document is parsed, so the bootstrap, which comes first and
        // runs at once, has already set the attribute when the module starts.
        EXPECT_EQ(eval(app, "main",
                       "(() => { const s = [...document.scripts]; const inline = s.findIndex(x => !x.src); "
                       "const module = s.findIndex(x => x.type === 'module'); return inline >= 0 && inline < module "
                       "&& s.filter(x => !x.src).length === 1; })()"),
                  "true");
    });
}

TEST(PageInWebView, InlineScriptChangedByOneByteIsRefused) {
    const auto& real = vonu::shell::assets::embedded_asset_table();
    auto page = real.read_file("/index.html");
    ASSERT_TRUE(page);
    std::string html(page->begin(), page->end());
    const auto marker = html.find("\"light\"");
    ASSERT_NE(marker, std::string::npos) << "the bootstrap names the light theme";
    html[marker + 1] = 'L'; // one byte of the inline script, not rebuilt into the hashes
    const auto stored = brotli(html);
    std::vector<EmbeddedFile> files(real.files.begin(), real.files.end());
    for (auto& file : files) {
        if (file.key == "/index.html") {
            file.data = stored;
            file.plain_size = html.size();
        }
    }
    const EmbeddedAssetTable altered{.files = files, .script_hashes = real.script_hashes, .page_hashes = real.page_hashes};
    run_app(altered, [](AppHandle app) {
        EXPECT_EQ(text_of(eval(app, "main", "document.documentElement.dataset.theme || 'unset'")), "unset");
    });
}

TEST(PageInWebView, EveryServedFileEqualsTheBuiltFile) {
    ASSERT_EQ(sodium_init() >= 0, true);
    const std::filesystem::path dist = VONU_FRONTEND_DIST;
    std::map<std::string, std::string> expected;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
        if (entry.is_regular_file()) {
            std::ifstream file(entry.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            expected["/" + std::filesystem::relative(entry.path(), dist).generic_string()] = sha256_hex(bytes);
        }
    }
    ASSERT_FALSE(expected.empty());
    run_app(vonu::shell::assets::embedded_asset_table(), [&](AppHandle app) {
        nlohmann::json keys = nlohmann::json::array();
        for (const auto& [key, hash] : expected) {
            keys.push_back(key);
        }
        eval(app, "main",
             "(window.__digests = null, Promise.all(" + keys.dump() +
                 ".map(k => fetch(k).then(r => r.arrayBuffer()).then(b => crypto.subtle.digest('SHA-256', b))"
                 ".then(d => [k, [...new Uint8Array(d)].map(x => x.toString(16).padStart(2, '0')).join('')])))"
                 ".then(list => window.__digests = Object.fromEntries(list), e => window.__digests = String(e)), 0)");
        std::string digests;
        ASSERT_TRUE(eventually([&] {
            digests = eval(app, "main", "JSON.stringify(window.__digests)");
            return digests != "\"null\"" && digests != "<failed>";
        }));
        auto served = nlohmann::json::parse(text_of(digests), nullptr, false);
        ASSERT_TRUE(served.is_object()) << digests;
        for (const auto& [key, hash] : expected) {
            EXPECT_EQ(served.value(key, std::string("missing")), hash) << key;
        }
    });
}

// A page of another origin: a plain HTTP server on loopback that ends itself after two minutes.
std::string serve_remote_page() {
    static FILE* server = nullptr;
    if (server == nullptr) {
        server = ::popen("cd \"$(mktemp -d)\" && echo '<p>remote</p>' > index.html && "
                         "exec timeout 120 python3 -u -m http.server --bind 127.0.0.1 0 2>&1", "r");
    }
    char line[256];
    while (server != nullptr && std::fgets(line, sizeof line, server) != nullptr) {
        const std::string text(line);
        if (auto at = text.find(" port "); at != std::string::npos) {
            return "http://127.0.0.1:" + std::to_string(std::stoi(text.substr(at + 6))) + "/index.html";
        }
    }
    return {};
}

TEST(PageInWebView, OtherWindowsAndOtherOriginsCannotCallPluginCommands) {
    run_app(vonu::shell::assets::embedded_asset_table(), [](AppHandle app) {
        const std::string call =
            "(window.__r = null, window.__VONU_IPC__.invoke('plugin:event|listen', {event: 'x', handler: 1})"
            ".then(v => window.__r = 'ok', e => window.__r = String(e)), 0)";
        auto result = [&](const std::string& label) {
            std::string value;
            eventually([&] {
                value = text_of(eval(app, label, "JSON.stringify(window.__r)"));
                return value != "null" && value != "<failed>";
            });
            return text_of(value);
        };
        eval(app, "main", call);
        EXPECT_EQ(result("main"), "ok");

        // A console window of our own page: the label is not granted.
        ASSERT_TRUE(app.create_window(vonu::shell::WindowConfig{.label = "console-agent-x", .title = "Console"}));
        ASSERT_TRUE(eventually([&] { return loaded(app, "console-agent-x"); }));
        eval(app, "console-agent-x", call);
        EXPECT_EQ(result("console-agent-x"), "Command plugin:event|listen not allowed by ACL");

        // A page of another origin gets no bridge and with it not the run's key, without which the
        // channel answers nothing (the origin rule itself is covered with the engine's Origin
        // header in the unit tests). Granted window labels never show such a page at all: the
        // navigation tests hold them to the app's origin.
        const std::string remote_url = serve_remote_page();
        ASSERT_FALSE(remote_url.empty());
        ASSERT_TRUE(app.create_window(
            vonu::shell::WindowConfig{.label = "remote", .url = remote_url, .title = "Remote"}));
        ASSERT_TRUE(eventually([&] {
            return eval(app, "remote", "document.readyState === 'complete' && location.protocol") == "\"http:\"";
        }));
        EXPECT_EQ(eval(app, "remote", "typeof window.__VONU_IPC__"), "\"undefined\"");
    });
}

} // namespace

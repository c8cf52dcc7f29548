/*
 * Drives the deep-link plugin through its command interface inside a headless app built from the
 * program's configuration. Each fixture test points XDG_DATA_HOME and XDG_CONFIG_HOME at a fresh
 * temporary root before building the harness. register and unregister then edit a handler desktop
 * entry and mimeapps.list there, and is_registered reads them back. The tests also check argument
 * validation, how exec_line quotes the executable, and that the packaged desktop entry declares
 * the configured scheme.
 */
#include <gtest/gtest.h>

#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "deep_link_desktop.hpp"
#include "vonu/build_settings.hpp"
#include "vonu/config/app_config.hpp"
#include "vonu/shell/headless/backend.hpp"
#include "vonu/shell/plugins/plugins.hpp"

namespace {

namespace fs = std::filesystem;

// The deep-link plugin alone, with the program's configuration and package record.
struct PluginHarness {
    // optional lets the App be emplaced once build has succeeded.
    std::optional<vonu::shell::App> app;
    // A failed build throws with its message, so the test stops here instead of calling a plugin
    // that was never added.
    PluginHarness() {
        vonu::shell::Builder builder;
        EXPECT_TRUE(builder.add_plugin(vonu::shell::plugins::make_deep_link_plugin()));
        vonu::shell::AppContext context;
        context.config = *vonu::config::make_app_config();
        context.package = *vonu::config::make_package_info();
        auto built =
            builder.build(std::move(context), std::make_unique<vonu::shell::headless::HeadlessBackend>());
        if (!built) {
            throw std::runtime_error(built.error().message);
        }
        app.emplace(std::move(*built));
    }
    vonu::shell::AppHandle handle() const { return app->handle(); }
};

// The defaulted operator== and the operator<< below let EXPECT_EQ compare whole answers and print
// them when they differ.
struct Answer {
    bool ok = false;
    nlohmann::json value;
    bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
    return out << (answer.ok ? "ok " : "err ") << answer.value.dump();
}

// The command name is given the "plugin:deep-link|" prefix the plugin expects. replied is checked
// straight after invoke, so these commands must answer before invoke returns. std::get throws if
// the reply is not JSON.
Answer call(PluginHarness& h, const std::string& command, nlohmann::json args) {
    Answer answer;
    bool replied = false;
    h.handle()
        .plugin("deep-link")
        ->invoke(h.handle(), vonu::shell::Invocation("plugin:deep-link|" + command, std::move(args),
                                                     vonu::shell::Caller{}, {},
                                                     [&](bool ok, vonu::shell::InvokeResponse value) {
                                                         replied = true;
                                                         answer.ok = ok;
                                                         answer.value = std::get<nlohmann::json>(value);
                                                     }));
    EXPECT_TRUE(replied) << command;
    return answer;
}

// An unopened file yields an empty string.
std::string read(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A key of a key file, as the desktop would read it; empty when absent.
std::string key(const fs::path& path, const char* group, const char* name) {
    // Parses with GLib's key-file reader, the format desktop files use. The returned string is
    // freed with g_free, and the key file is freed on every path, including a failed load.
    GKeyFile* file = g_key_file_new();
    std::string value;
    if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr) != FALSE) {
        if (gchar* raw = g_key_file_get_value(file, group, name, nullptr)) {
            value = raw;
            g_free(raw);
        }
    }
    g_key_file_free(file);
    return value;
}

class DeepLinkPlugin : public ::testing::Test {
protected:
    // mkdtemp needs a writable buffer that ends in XXXXXX. The variables are overwritten before
    // any test builds its harness, so the plugin writes under the temporary root and never into
    // the user's real files.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "deeplinks-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), 1);
    }
    // The error_code overload keeps teardown from throwing if removal fails.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    fs::path entry() const { return m_root / "data/applications/vonu-desktop-handler.desktop"; }
    fs::path mimeapps() const { return m_root / "config/mimeapps.list"; }

    fs::path m_root;
};

TEST_F(DeepLinkPlugin, GetCurrentIsNullWithoutLinksInTheArguments) {
    PluginHarness h;
    EXPECT_EQ(call(h, "get_current", nlohmann::json::object()), (Answer{true, nullptr}));
}

// The pre-written file carries a comment and another program's default, both of which must survive
// the plugin's edits. Registering writes a desktop entry whose Exec runs this executable. It also
// adds the handler under both Default Applications and Added Associations.
TEST_F(DeepLinkPlugin, RegisterMakesThisProgramTheUsersDefaultAndUnregisterUndoesIt) {
    // Someone else's settings in the same file stay as they were.
    fs::create_directories(mimeapps().parent_path());
    std::ofstream(mimeapps()) << "# mine\n[Default Applications]\ntext/html=firefox.desktop;\n";
    PluginHarness h;
    EXPECT_EQ(call(h, "is_registered", {{"protocol", "vonu"}}), (Answer{true, false}));
    EXPECT_EQ(call(h, "register", {{"protocol", "vonu"}}), (Answer{true, nullptr}));
    EXPECT_EQ(call(h, "is_registered", {{"protocol", "vonu"}}), (Answer{true, true}));
    EXPECT_EQ(key(entry(), "Desktop Entry", "MimeType"), "x-scheme-handler/vonu;");
    EXPECT_EQ(key(entry(), "Desktop Entry", "Type"), "Application");
    EXPECT_EQ(key(entry(), "Desktop Entry", "Exec"),
              vonu::shell::plugins::desktop::exec_line(fs::read_symlink("/proc/self/exe").string()));
    EXPECT_EQ(key(mimeapps(), "Default Applications", "x-scheme-handler/vonu"),
              "vonu-desktop-handler.desktop;");
    EXPECT_EQ(key(mimeapps(), "Added Associations", "x-scheme-handler/vonu"),
              "vonu-desktop-handler.desktop;");
    EXPECT_EQ(key(mimeapps(), "Default Applications", "text/html"), "firefox.desktop;");
    EXPECT_NE(read(mimeapps()).find("# mine"), std::string::npos);

    // A second scheme (written in capitals) joins the same entry.
    EXPECT_EQ(call(h, "register", {{"protocol", "Vonu-Dev"}}), (Answer{true, nullptr}));
    EXPECT_EQ(key(entry(), "Desktop Entry", "MimeType"), "x-scheme-handler/vonu;x-scheme-handler/vonu-dev;");
    EXPECT_EQ(call(h, "is_registered", {{"protocol", "vonu-dev"}}), (Answer{true, true}));

    // Unregistering one scheme drops it from the entry and from mimeapps.list but keeps the other
    // scheme and other keys.
    EXPECT_EQ(call(h, "unregister", {{"protocol", "vonu"}}), (Answer{true, nullptr}));
    EXPECT_EQ(call(h, "is_registered", {{"protocol", "vonu"}}), (Answer{true, false}));
    EXPECT_EQ(key(entry(), "Desktop Entry", "MimeType"), "x-scheme-handler/vonu-dev;");
    EXPECT_EQ(key(mimeapps(), "Default Applications", "x-scheme-handler/vonu"), "");
    EXPECT_EQ(key(mimeapps(), "Default Applications", "text/html"), "firefox.desktop;");

    // Removing the last scheme deletes the entry file, and unregistering again still succeeds.
    EXPECT_EQ(call(h, "unregister", {{"protocol", "vonu-dev"}}), (Answer{true, nullptr}));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(call(h, "unregister", {{"protocol", "vonu-dev"}}), (Answer{true, nullptr})) << "twice is fine";
}

// Only the first listed default handler decides. A list headed by another program is not ours,
// even if it also names ours. The handler entry, vonu-desktop.desktop and the identifier's desktop
// file all count as this program.
TEST_F(DeepLinkPlugin, AnotherDefaultHandlerIsNotOurs) {
    fs::create_directories(mimeapps().parent_path());
    std::ofstream(mimeapps())
        << "[Default Applications]\nx-scheme-handler/vonu=other.desktop;vonu-desktop.desktop;\n";
    PluginHarness h;
    EXPECT_EQ(call(h, "is_registered", {{"protocol", "vonu"}}), (Answer{true, false}));
    // The installed entries count as this program.
    std::ofstream(mimeapps()) << "[Default Applications]\nx-scheme-handler/vonu=vonu-desktop.desktop;\n";
    EXPECT_EQ(call(h, "is_registered", {{"protocol", "vonu"}}), (Answer{true, true}));
    std::ofstream(mimeapps()) << "[Default Applications]\nx-scheme-handler/vonu="
                              << vonu::settings::identifier << ".desktop;\n";
    EXPECT_EQ(call(h, "is_registered", {{"protocol", "vonu"}}), (Answer{true, true}));
    // Unregistering leaves other programs' associations alone.
    std::ofstream(mimeapps())
        << "[Added Associations]\nx-scheme-handler/vonu=other.desktop;vonu-desktop.desktop;\n";
    // Only this program's names are removed from a shared list; other.desktop stays.
    EXPECT_EQ(call(h, "unregister", {{"protocol", "vonu"}}), (Answer{true, nullptr}));
    EXPECT_EQ(key(mimeapps(), "Added Associations", "x-scheme-handler/vonu"), "other.desktop;");
}

// A scheme must be non-empty, must start with a letter and may not contain ";" or "/". Each
// refusal carries the exact message shown. Since every case fails, neither directory is ever
// created.
TEST_F(DeepLinkPlugin, BadArgumentsAreRefusedAndTouchNothing) {
    PluginHarness h;
    struct Case {
        const char* command;
        nlohmann::json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"register", nlohmann::json::object(),
         "invalid args `protocol` for command `plugin:deep-link|register`: missing field `protocol`"},
        {"is_registered",
         {{"protocol", 42}},
         "invalid args `protocol` for command `plugin:deep-link|is_registered`: invalid type: expected a "
         "string"},
        {"register", {{"protocol", "vonu;x"}}, "invalid URL scheme `vonu;x`"},
        {"register", {{"protocol", "../../evil"}}, "invalid URL scheme `../../evil`"},
        {"unregister", {{"protocol", "1vonu"}}, "invalid URL scheme `1vonu`"},
        {"register", {{"protocol", ""}}, "invalid URL scheme ``"},
        {"frobnicate", nlohmann::json::object(), "unknown command plugin:deep-link|frobnicate"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(h, c.command, c.args), (Answer{false, c.error})) << c.command;
    }
    EXPECT_FALSE(fs::exists(m_root / "data"));
    EXPECT_FALSE(fs::exists(m_root / "config"));
}

TEST(DeepLinkDesktop, ExecLineQuotesWhatTheDesktopWouldSplit) {
    using vonu::shell::plugins::desktop::exec_line;
    EXPECT_EQ(exec_line("/usr/bin/vonu-desktop"), "/usr/bin/vonu-desktop %u");
    EXPECT_EQ(exec_line("/opt/My App/vonu"), "\"/opt/My App/vonu\" %u");
    EXPECT_EQ(exec_line("/opt/a$b\"c`d\\e"), "\"/opt/a\\$b\\\"c\\`d\\\\e\" %u");
    EXPECT_EQ(exec_line("/opt/100%/vonu"), "/opt/100%%/vonu %u");
}

// VONU_SOURCE_DIR is a compile-time macro pointing at the source tree. The at() calls throw if the
// configuration lacks the scheme list, which would fail the test.
TEST(DeepLinkPackaging, InstalledEntryDeclaresTheConfiguredScheme) {
    const fs::path entry = fs::path(VONU_SOURCE_DIR) / "packaging/app.desktop.in";
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_EQ(key(entry, "Desktop Entry", "Type"), "Application");
    EXPECT_EQ(key(entry, "Desktop Entry", "Exec"), "vonu-desktop %u");
    const auto config = vonu::config::make_app_config();
    ASSERT_TRUE(config);
    const auto& schemes = config->plugins.at("deep-link").at("desktop").at("schemes");
    ASSERT_EQ(schemes, nlohmann::json::array({"vonu"}));
    EXPECT_EQ(key(entry, "Desktop Entry", "MimeType"), "x-scheme-handler/vonu;");
}

} // namespace

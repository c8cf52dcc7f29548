/*
 * Tests the autostart plugin's desktop-entry path. It checks how a command line is quoted into an
 * Exec value, and how enable and disable create and remove the entry under the private XDG config
 * directory. The second test calls the plugin through the harness, as the page would.
 */
#include <unistd.h>

#include "harness.hpp"
#include "vonu/shell/plugins/autostart.hpp"
#include "vonu/shell/plugins/plugins.hpp"

namespace {

using namespace plugins_test;
using nlohmann::json;
namespace p = vonu::shell::plugins;

// The program path is always quoted. Other arguments are quoted only when they hold a space or are
// empty, and every % is doubled. A newline has no escape, so an argv holding one is refused.
TEST(PluginsAutostart, ExecValueQuotesAsDesktopEntriesRequire) {
    struct Case {
        std::vector<std::string> argv;
        const char* expected;
    };
    const Case cases[] = {
        {{"/usr/bin/vonu", "--launched-at-login"}, R"("/usr/bin/vonu" --launched-at-login)"},
        {{"/opt/My App/vonu"}, R"("/opt/My App/vonu")"},
        // Inside quotes: \" \` \$ \\ ; then the string escape doubles every backslash.
        {{"/opt/a\"b`c$d\\e/vonu"}, R"("/opt/a\\"b\\`c\\$d\\\\e/vonu")"},
        {{"/opt/100%/vonu", "50%"}, R"("/opt/100%%/vonu" 50%%)"},
        {{"/bin/x", "two words", ""}, R"("/bin/x" "two words" "")"},
    };
    for (const auto& c : cases) {
        auto value = p::desktop_exec_value(c.argv);
        ASSERT_TRUE(value) << c.argv[0];
        EXPECT_EQ(*value, c.expected);
    }
    EXPECT_FALSE(p::desktop_exec_value({"/bin/line\nbreak"}));
}

TEST(PluginsAutostart, EnableWritesTheEntryAndDisableRemovesIt) {
    PrivateXdg xdg;
    Harness h(plugins(
        p::make_autostart_plugin({.mode = p::LaunchMode::launch_agent, .args = {"--launched-at-login"}})));
    const auto entry = xdg.config() / "autostart" / (std::string(test_identifier) + ".desktop");
    EXPECT_EQ(p::autostart_entry_path(test_identifier), entry);

    EXPECT_EQ(h.call("autostart", "is_enabled").value, false);
    ASSERT_TRUE(h.call("autostart", "enable").ok);
    EXPECT_EQ(h.call("autostart", "is_enabled").value, true);
    // Exec is expected to hold the running test binary's own path, read from /proc/self/exe,
    // followed by the configured argument.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(read_text(entry), "[Desktop Entry]\n"
                                "Type=Application\n"
                                "Version=1.0\n"
                                "Name=Plugins Test\n"
                                "Exec=\"" +
                                    self +
                                    "\" --launched-at-login\n"
                                    "StartupNotify=false\n"
                                    "Terminal=false\n"
                                    "X-GNOME-Autostart-enabled=true\n");
    // Enabling twice is harmless.
    ASSERT_TRUE(h.call("autostart", "enable").ok);

    ASSERT_TRUE(h.call("autostart", "disable").ok);
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(h.call("autostart", "is_enabled").value, false);
    EXPECT_TRUE(h.call("autostart", "disable").ok);
}

} // namespace

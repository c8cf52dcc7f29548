/*
 * Tests the os plugin on Linux. It checks how the locale is read from LC_ALL, LC_MESSAGES and
 * LANG, and that each command returns what the helper functions or the system report.
 */
#include <unistd.h>

#include "harness.hpp"
#include "vonu/shell/plugins/os.hpp"
#include "vonu/shell/plugins/plugins.hpp"

namespace {

using namespace plugins_test;
using nlohmann::json;
namespace p = vonu::shell::plugins;

// The first variable that is set wins, in the order LC_ALL, LC_MESSAGES, LANG. The codeset and the
// @ modifier are dropped and the underscore becomes a hyphen. C and POSIX give no locale, even
// with LANG set below them.
TEST(PluginsOs, LocaleFollowsTheEnvironment) {
    struct Case {
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, "de_DE.UTF-8", "de-DE"},       {nullptr, "fr_CA.UTF-8", "de_DE.UTF-8", "fr-CA"},
        {"pt_BR", "fr_CA.UTF-8", "de_DE.UTF-8", "pt-BR"}, {nullptr, nullptr, "ca_ES.UTF-8@valencia", "ca-ES"},
        {"C", nullptr, "de_DE.UTF-8", std::nullopt},      {nullptr, nullptr, "POSIX", std::nullopt},
        {nullptr, nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        auto put = [](const char* name, const char* value) {
            value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
        };
        put("LC_ALL", c.lc_all);
        put("LC_MESSAGES", c.lc_messages);
        put("LANG", c.lang);
        EXPECT_EQ(p::os_locale(), c.expected) << (c.lang ? c.lang : "(none)");
    }
}

// LANG is set and both overriding variables are cleared, so locale must answer "en-GB".
// gethostname gets one byte less than the buffer, so the zeroed last byte always ends the name. An
// unknown command such as kernel must fail.
TEST(PluginsOs, CommandsAnswerTheSystemsFacts) {
    ::setenv("LANG", "en_GB.UTF-8", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    Harness h(plugins(p::make_os_plugin()));
    std::array<char, 256> host{};
    ::gethostname(host.data(), host.size() - 1);
    const std::pair<const char*, json> cases[] = {
        {"arch", p::os_arch()},       {"exe_extension", ""},     {"family", "unix"},
        {"locale", "en-GB"},          {"os_type", "linux"},      {"platform", "linux"},
        {"version", p::os_version()}, {"hostname", host.data()},
    };
    for (const auto& [command, expected] : cases) {
        auto answer = h.call("os", command);
        EXPECT_TRUE(answer.ok) << command;
        EXPECT_EQ(answer.value, expected) << command;
    }
    EXPECT_FALSE(p::os_version().empty());
#if defined(__x86_64__)
    EXPECT_EQ(p::os_arch(), "x86_64");
#endif
    EXPECT_FALSE(h.call("os", "kernel").ok);
}

} // namespace

/*
 * Tests how ClientOptions gets its values: the defaults it is built with, how
 * apply_environment_defaults fills unset fields from an environment lookup, how proxy_for picks a
 * proxy and where default_crash_directory puts crash files. Every environment here is a map passed
 * in through lookup_in, so the real process environment never affects a result. Each case starts
 * from a fresh ClientOptions, because values already set are never overwritten and would hide what
 * the environment supplies.
 */
#include <vonu/build_settings.hpp>
#include <vonu/crash/http_transport.hpp>
#include <vonu/crash/options.hpp>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using namespace std::chrono_literals;
using vonu::crash::ClientOptions;
using Environment = std::map<std::string, std::string, std::less<>>;

// The lambda holds the map by reference, so it must not outlive it; every caller here uses it
// within the same statement. The transparent std::less<> lets find take the string_view without
// building a std::string. A missing name gives nullopt, while a name set to an empty value gives
// an empty string, so the code under test can tell the two apart.
vonu::crash::EnvironmentLookup lookup_in(const Environment& environment) {
    return [&environment](std::string_view name) -> std::optional<std::string> {
        const auto found = environment.find(name);
        if (found == environment.end()) {
            return std::nullopt;
        }
        return found->second;
    };
}

// For the optional and callable members, EXPECT_FALSE checks that they are disengaged or empty,
// not that they hold false.
TEST(CrashOptions, DefaultsAreTheDocumentedOnes) {
    const ClientOptions options;
    EXPECT_FALSE(options.dsn);
    EXPECT_FALSE(options.debug);
    EXPECT_EQ(options.sample_rate, 1.0);
    EXPECT_EQ(options.traces_sample_rate, 0.0);
    EXPECT_FALSE(options.traces_sampler);
    EXPECT_FALSE(options.before_send);
    EXPECT_FALSE(options.before_breadcrumb);
    EXPECT_EQ(options.max_breadcrumbs, 100U);
    EXPECT_FALSE(options.send_default_pii);
    EXPECT_FALSE(options.server_name);
    EXPECT_TRUE(options.in_app_include.empty());
    EXPECT_TRUE(options.in_app_exclude.empty());
    EXPECT_TRUE(options.extra_border_frames.empty());
    EXPECT_TRUE(options.trim_backtraces);
    EXPECT_FALSE(options.attach_stacktrace);
    EXPECT_TRUE(options.default_integrations);
    EXPECT_TRUE(options.integrations.empty());
    EXPECT_FALSE(options.transport);
    EXPECT_FALSE(options.http_proxy);
    EXPECT_FALSE(options.https_proxy);
    EXPECT_EQ(options.shutdown_timeout, 2s);
    EXPECT_FALSE(options.auto_session_tracking);
    EXPECT_EQ(options.session_mode, vonu::crash::SessionMode::application);
    EXPECT_EQ(options.user_agent, "vonu-crash/0.1.0");
}

// nullopt in http or https means no proxy is expected for that scheme.
struct ProxyCase {
    Environment environment;
    std::optional<std::string> http;
    std::optional<std::string> https;
};

// The table fixes the order: HTTP_PROXY before http_proxy, and HTTPS_PROXY before https_proxy.
// With no HTTPS variable set, the HTTP proxy is used for https as well. An empty HTTP_PROXY counts
// as unset, so http_proxy takes over. For example, with only https_proxy and HTTP_PROXY set, http
// comes from HTTP_PROXY and https from https_proxy.
TEST(CrashOptions, ProxiesComeFromTheProxyVariablesInTheirOrder) {
    const ProxyCase cases[] = {
        {{}, std::nullopt, std::nullopt},
        {{{"HTTP_PROXY", "http://a:1"}}, "http://a:1", "http://a:1"},
        {{{"http_proxy", "http://b:2"}}, "http://b:2", "http://b:2"},
        {{{"HTTP_PROXY", "http://a:1"}, {"http_proxy", "http://b:2"}}, "http://a:1", "http://a:1"},
        {{{"HTTPS_PROXY", "http://c:3"}}, std::nullopt, "http://c:3"},
        {{{"https_proxy", "http://d:4"}, {"HTTP_PROXY", "http://a:1"}}, "http://a:1", "http://d:4"},
        {{{"HTTPS_PROXY", "http://c:3"}, {"https_proxy", "http://d:4"}}, std::nullopt, "http://c:3"},
        {{{"HTTP_PROXY", ""}, {"http_proxy", "http://b:2"}}, "http://b:2", "http://b:2"},
        // Variables other programs read change nothing here.
        {{{"ALL_PROXY", "http://e:5"}, {"all_proxy", "http://e:5"}, {"NO_PROXY", "*"}},
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        ClientOptions options;
        vonu::crash::apply_environment_defaults(options, lookup_in(c.environment));
        EXPECT_EQ(options.http_proxy, c.http);
        EXPECT_EQ(options.https_proxy, c.https);
    }
}

// Every field the program set must survive, even when a matching variable is present.
TEST(CrashOptions, EnvironmentNeverOverridesWhatTheProgramSet) {
    const Environment environment = {
        {"SENTRY_DSN", "https://other@elsewhere.example/9"},
        {"SENTRY_RELEASE", "other@9"},
        {"SENTRY_ENVIRONMENT", "production"},
        {"HTTP_PROXY", "http://env-proxy:1"},
        {"HTTPS_PROXY", "http://env-proxy:2"},
    };
    // Designated initialisers must follow the declaration order of ClientOptions' members, so
    // reordering these lines stops the file compiling.
    ClientOptions options{
        .dsn = vonu::crash::parse_dsn("https://mine@example.com/42").value(),
        .release = "vonu-desktop@0.0.1",
        .environment = "dev",
        .http_proxy = "http://program:1",
        .https_proxy = "http://program:2",
    };
    vonu::crash::apply_environment_defaults(options, lookup_in(environment));
    // The DSN is compared through to_string, which checks the parsed value and not just that one
    // is present.
    EXPECT_EQ(options.dsn->to_string(), "https://mine@example.com/42");
    EXPECT_EQ(options.release, "vonu-desktop@0.0.1");
    EXPECT_EQ(options.environment, "dev");
    EXPECT_EQ(options.http_proxy, "http://program:1");
    EXPECT_EQ(options.https_proxy, "http://program:2");
}

TEST(CrashOptions, EnvironmentFillsWhatTheProgramLeftUnset) {
    const Environment environment = {
        {"SENTRY_DSN", "https://other@elsewhere.example/9"},
        {"SENTRY_RELEASE", "other@9"},
        {"SENTRY_ENVIRONMENT", "production"},
    };
    ClientOptions options;
    vonu::crash::apply_environment_defaults(options, lookup_in(environment));
    ASSERT_TRUE(options.dsn);
    EXPECT_EQ(options.dsn->to_string(), "https://other@elsewhere.example/9");
    EXPECT_EQ(options.release, "other@9");
    EXPECT_EQ(options.environment, "production");

    // A DSN that does not parse leaves the field unset instead of failing the call.
    ClientOptions unparsable;
    const Environment broken = {{"SENTRY_DSN", "not a dsn"}};
    vonu::crash::apply_environment_defaults(unparsable, lookup_in(broken));
    EXPECT_FALSE(unparsable.dsn);
}

// The DSN's scheme picks the proxy: https uses https_proxy and http uses http_proxy.
TEST(CrashOptions, ProxyIsChosenByTheEndpointScheme) {
    ClientOptions options{.http_proxy = "http://plain:1", .https_proxy = "http://secure:2"};
    EXPECT_EQ(vonu::crash::proxy_for(vonu::crash::parse_dsn("https://k@example.com/1").value(), options),
              "http://secure:2");
    EXPECT_EQ(vonu::crash::proxy_for(vonu::crash::parse_dsn("http://k@example.com/1").value(), options),
              "http://plain:1");
    // An empty proxy string means no proxy, the same as an unset one.
    options.http_proxy = "";
    EXPECT_FALSE(vonu::crash::proxy_for(vonu::crash::parse_dsn("http://k@example.com/1").value(), options));
}

// XDG_CACHE_HOME is used only when it is an absolute path. A relative or empty value falls back to
// HOME/.cache. The identifier is always the last path component.
TEST(CrashOptions, CrashDirectoryIsTheApplicationCacheDirectory) {
    const std::string identifier(vonu::settings::identifier);
    const std::pair<Environment, std::optional<std::string>> cases[] = {
        {{{"XDG_CACHE_HOME", "/x/cache"}, {"HOME", "/home/u"}}, "/x/cache/" + identifier},
        {{{"XDG_CACHE_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.cache/" + identifier},
        {{{"HOME", "/home/u"}}, "/home/u/.cache/" + identifier},
        {{{"XDG_CACHE_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.cache/" + identifier},
    };
    for (const auto& [environment, expected] : cases) {
        const auto directory = vonu::crash::default_crash_directory(lookup_in(environment));
        ASSERT_TRUE(directory.has_value());
        EXPECT_EQ(directory->string(), *expected);
    }
}

} // namespace

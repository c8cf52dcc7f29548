/*
 * Exercises how the updater turns configured endpoints into manifest URLs and how it decides
 * whether a configuration is usable. `fill_placeholders` is checked directly against a table of
 * literal and percent-encoded placeholder forms, including the order of its two passes.
 * `Updater::build` is then checked together with an `UpdaterEnv`, first through `manifest_urls`
 * and then against a table of configurations it must refuse. `linux_values` and `env_for` supply
 * the values that end up in the expected strings, and a last test checks the shape of
 * `user_agent`.
 */
#include "vonu/build_settings.hpp"
#include "vonu/updater/endpoint.hpp"
#include "vonu/updater/updater.hpp"

#include <gtest/gtest.h>

namespace vonu::updater {
namespace {

using nlohmann::json;

// Fixed values for the placeholder table, so every expected URL can be read off directly; for
// example `{{arch}}` always becomes x86_64 here.
const PlaceholderValues linux_values{
    .current_version = "0.0.1", .target = "linux", .arch = "x86_64", .bundle_type = "app"};

// One row of the placeholder table: `name` becomes the generated test's name, `endpoint` is the
// input and `expected` is the exact output.
struct FillCase {
    std::string name;
    std::string endpoint;
    std::string expected;
};

// Lets gtest print a failing parameter by its case name instead of a byte dump.
std::ostream& operator<<(std::ostream& out, const FillCase& c) {
    return out << c.name;
}

class UpdaterPlaceholders : public ::testing::TestWithParam<FillCase> {};

TEST_P(UpdaterPlaceholders, FillsEveryForm) {
    EXPECT_EQ(fill_placeholders(GetParam().endpoint, linux_values), GetParam().expected);
}

// Each row's name is used as the test-name suffix, so names must stay unique and be valid
// identifiers. Together the rows pin down three rules: only upper-case `%7B`/`%7D` escapes count
// as placeholders, every occurrence is replaced, and an unknown name or an unclosed brace is left
// as it is.
INSTANTIATE_TEST_SUITE_P(
    Updater, UpdaterPlaceholders,
    ::testing::Values(
        FillCase{"literal",
                 "https://h/m.json?target={{target}}&arch={{arch}}&current_version={{current_version}}",
                 "https://h/m.json?target=linux&arch=x86_64&current_version=0.0.1"},
        FillCase{"percent_encoded",
                 "https://h/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D",
                 "https://h/linux/x86_64/0.0.1"},
        FillCase{"bundle_type_both_forms", "https://h/%7B%7Bbundle_type%7D%7D?b={{bundle_type}}",
                 "https://h/app?b=app"},
        FillCase{"every_occurrence",
                 "https://h/{{arch}}/{{arch}}?a={{arch}}&e=%7B%7Barch%7D%7D%7B%7Barch%7D%7D",
                 "https://h/x86_64/x86_64?a=x86_64&e=x86_64x86_64"},
        FillCase{"mixed_forms", "https://h/%7B%7Btarget%7D%7D?t={{target}}&v=%7B%7Bcurrent_version%7D%7D",
                 "https://h/linux?t=linux&v=0.0.1"},
        FillCase{"lower_case_escapes_are_not_placeholders", "https://h/%7b%7btarget%7d%7d",
                 "https://h/%7b%7btarget%7d%7d"},
        FillCase{"unknown_placeholder_kept", "https://h/{{os}}?x={{target}", "https://h/{{os}}?x={{target}"},
        FillCase{"no_placeholders", "https://h/manifest.json", "https://h/manifest.json"}),
    [](const auto& case_info) { return case_info.param.name; });

TEST(UpdaterPlaceholderOrder, EncodedFormsAreReplacedBeforeLiteralOnes) {
    // A value inserted by the encoded pass is seen by the literal pass that follows.
    PlaceholderValues values = linux_values;
    values.current_version = "{{arch}}";
    // Traced: the encoded pass turns `%7B%7Bcurrent_version%7D%7D` into `{{arch}}`, and the
    // literal pass then turns that into x86_64.
    EXPECT_EQ(fill_placeholders("%7B%7Bcurrent_version%7D%7D", values), "x86_64");
    // A value inserted by the literal pass is not revisited by the encoded one.
    values.current_version = "%7B%7Barch%7D%7D";
    // The literal pass leaves `%7B%7Barch%7D%7D` in the result, and it stays there because the
    // encoded pass has already run.
    EXPECT_EQ(fill_placeholders("{{current_version}}", values), "%7B%7Barch%7D%7D");
}

// Builds an endpoint of the same shape as the shipped one from `settings::download_host`, with
// three literal placeholders in the query.
std::string configured_endpoint() {
    return "https://" + std::string(settings::download_host) +
           "/desktop/manifest.json?target={{target}}&arch={{arch}}&current_version={{current_version}}";
}

// `package_type` is left empty, and the path-placeholder test expects `{{bundle_type}}` to fill as
// app in that case.
UpdaterEnv env_for(std::string target) {
    return UpdaterEnv{
        .current_version = "0.0.1", .target = std::move(target), .arch = "x86_64", .package_type = ""};
}

TEST(UpdaterManifestUrl, ConfiguredEndpointCarriesThePlatform) {
    // Looping over both targets shows that `{{target}}` follows the environment's target rather
    // than any fixed platform. An empty pubkey does not stop `build`.
    for (const std::string target : {"darwin", "linux"}) {
        const auto updater =
            Updater::build(json{{"endpoints", {configured_endpoint()}}, {"pubkey", ""}}, env_for(target));
        // gtest evaluates the streamed message only when the assertion fails, so `error()` is read
        // only when there is no value.
        ASSERT_TRUE(updater.has_value()) << updater.error().message;
        const auto urls = updater->manifest_urls();
        ASSERT_TRUE(urls.has_value()) << urls.error().message;
        ASSERT_EQ(urls->size(), 1U);
        EXPECT_EQ(urls->front(), "https://" + std::string(settings::download_host) +
                                     "/desktop/manifest.json?target=" + target +
                                     "&arch=x86_64&current_version=0.0.1");
    }
}

// The settings have no pubkey key at all, and `build` still succeeds. Placeholders in the path, in
// either form, must come through URL parsing intact for both endpoints.
TEST(UpdaterManifestUrl, PathPlaceholdersSurviveParsingAndPackageTypeDefaultsToApp) {
    const auto updater = Updater::build(
        json{{"endpoints",
              {"https://updates.example/{{target}}/{{bundle_type}}/m.json?v={{current_version}}",
               "https://mirror.example/%7B%7Barch%7D%7D?{{arch}}"}}},
        env_for("darwin"));
    ASSERT_TRUE(updater.has_value()) << updater.error().message;
    const auto urls = updater->manifest_urls();
    ASSERT_TRUE(urls.has_value()) << urls.error().message;
    EXPECT_EQ(*urls, (std::vector<std::string>{"https://updates.example/darwin/app/m.json?v=0.0.1",
                                               "https://mirror.example/x86_64?x86_64"}));
}

// `message` is either the whole expected error or a prefix ending in ": ", in which case the
// parser's detail after it is not compared. `current_version` defaults to a valid version so that
// only the last row differs there.
struct BuildCase {
    std::string name;
    json settings;
    std::string message;
    std::string current_version = "0.0.1";
};

std::ostream& operator<<(std::ostream& out, const BuildCase& c) {
    return out << c.name;
}

class UpdaterBuild : public ::testing::TestWithParam<BuildCase> {};

TEST_P(UpdaterBuild, RefusesTheConfiguration) {
    const auto& c = GetParam();
    auto env = env_for("linux");
    // Overriding the running version is what lets the last row feed "1.0", which is not a full
    // semantic version.
    env.current_version = c.current_version;
    const auto updater = Updater::build(c.settings, env);
    ASSERT_FALSE(updater.has_value());
    // The prefix form is chosen by the trailing ": "; for instance "invalid current version `1.0`:
    // " matches any message that starts with it.
    if (c.message.ends_with(": ")) {
        EXPECT_TRUE(updater.error().message.starts_with(c.message)) << updater.error().message;
    } else {
        EXPECT_EQ(updater.error().message, c.message);
    }
}

const std::string no_endpoints = "Updater does not have any endpoints set.";
const std::string insecure = "The configured updater endpoint must use a secure protocol like `https`.";

// Missing, null or empty endpoints all give the same message. A non-https endpoint refuses the
// whole configuration even when it is the second one, and an entry without a scheme fails URL
// parsing rather than the protocol check.
INSTANTIATE_TEST_SUITE_P(
    Updater, UpdaterBuild,
    ::testing::Values(
        BuildCase{"no_settings", json(), no_endpoints},
        BuildCase{"no_endpoints_key", json{{"pubkey", ""}}, no_endpoints},
        BuildCase{"empty_endpoint_list", json{{"endpoints", json::array()}, {"pubkey", ""}}, no_endpoints},
        BuildCase{"null_endpoints", json{{"endpoints", nullptr}}, no_endpoints},
        BuildCase{"plain_http", json{{"endpoints", {"http://updates.example/m.json"}}}, insecure},
        BuildCase{"second_endpoint_plain_http",
                  json{{"endpoints", {"https://updates.example/m.json", "http://updates.example/m.json"}}},
                  insecure},
        BuildCase{"other_scheme", json{{"endpoints", {"ftp://updates.example/m.json"}}}, insecure},
        BuildCase{"not_a_url", json{{"endpoints", {"updates.example/m.json"}}},
                  "invalid updater endpoint `updates.example/m.json`: "},
        BuildCase{"endpoint_not_text", json{{"endpoints", {42}}},
                  "invalid updater endpoint: expected a string"},
        BuildCase{"endpoints_not_a_list", json{{"endpoints", "https://updates.example/m.json"}},
                  "invalid updater configuration: `endpoints` must be a list"},
        BuildCase{"pubkey_not_text", json{{"endpoints", {"https://updates.example/m.json"}}, {"pubkey", 1}},
                  "invalid updater configuration: `pubkey` must be a string"},
        BuildCase{"running_version_not_semantic", json{{"endpoints", {"https://updates.example/m.json"}}},
                  "invalid current version `1.0`: ", "1.0"}),
    [](const auto& case_info) { return case_info.param.name; });

// The agent must be `vonu-updater/` followed by text that `semver::parse` accepts, so a build that
// reports a non-semantic version would fail here.
TEST(UpdaterIdentity, UserAgentNamesTheFacilityAndItsVersion) {
    const std::string agent(user_agent());
    ASSERT_TRUE(agent.starts_with("vonu-updater/"));
    EXPECT_TRUE(semver::parse(agent.substr(std::string("vonu-updater/").size())).has_value()) << agent;
}

} // namespace
} // namespace vonu::updater

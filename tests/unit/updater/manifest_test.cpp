/*
 * Table-driven checks of read_answer, plus direct checks of parse_manifest. Each ManifestCase
 * pairs an HTTP status, a body, a target platform and the running version with the expected
 * outcome: no update, an update with its version, package and platform key, or an exact error
 * message. The helpers update, no_update and failure fill only the fields their outcome checks.
 * manifest_cases lists the cases by theme, and INSTANTIATE_TEST_SUITE_P runs each as a separately
 * named test. Bodies are built with nlohmann::json unless a key must appear twice, which a json
 * object cannot hold, so those are written as raw strings.
 */
#include "vonu/updater/manifest.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vonu::updater {
namespace {

using nlohmann::json;

// Platform keys are built as os-arch-package_type and then os-arch, the order the fallback error
// text below shows.
const PlatformTarget linux_app{.os = "linux", .arch = "x86_64", .package_type = "app"};
const PlatformTarget linux_deb{.os = "linux", .arch = "x86_64", .package_type = "deb"};
const PlatformTarget darwin_app{.os = "darwin", .arch = "x86_64", .package_type = "app"};

// URL and signature both derive from name, so an update case can check both from its package field
// alone.
json entry(const std::string& name) {
    return {{"url", "https://downloads.example/" + name + ".tar.gz"}, {"signature", "sig-" + name}};
}

// Adds a complete top-level entry named top, overwriting any url or signature already there, so
// version cases need no platforms object.
std::string with_top_level(json manifest) {
    manifest["url"] = "https://downloads.example/top.tar.gz";
    manifest["signature"] = "sig-top";
    return manifest.dump();
}

enum class Outcome { no_update, update, error };

// The defaults describe a 200 answer for the linux x86_64 app target while 0.0.1 runs.
struct ManifestCase {
    std::string name;
    long status = 200;
    std::string body;
    PlatformTarget target = linux_app;
    std::string current = "0.0.1";
    Outcome outcome = Outcome::no_update;
    // For an update: the offered version text, the package address's file and the platform key.
    std::string version;
    std::string package;
    std::string key;
    // For an error: the message, whole.
    std::string message;
};

// gtest prints a failing parameter with this, showing the case name instead of its bytes.
std::ostream& operator<<(std::ostream& out, const ManifestCase& c) {
    return out << c.name;
}

// key defaults to empty, which is the platform_key read_answer reports when the top-level entry is
// used.
ManifestCase update(std::string name, std::string body, std::string version, std::string package,
                    std::string key = {}, PlatformTarget target = linux_app) {
    return {.name = std::move(name),
            .status = 200,
            .body = std::move(body),
            .target = std::move(target),
            .outcome = Outcome::update,
            .version = std::move(version),
            .package = std::move(package),
            .key = std::move(key)};
}

// Status and running version can vary here; older_version runs 1.0.0 against an offered 0.0.1.
ManifestCase no_update(std::string name, std::string body, long status = 200, std::string current = "0.0.1") {
    return {.name = std::move(name),
            .status = status,
            .body = std::move(body),
            .current = std::move(current),
            .outcome = Outcome::no_update};
}

// Status stays 200, so each failure comes from the body. Causes include duplicate known fields
// (name beside version counts as a duplicate version), bad values or types, or a missing url or
// signature when there is no platforms object.
ManifestCase failure(std::string name, std::string body, std::string message,
                     PlatformTarget target = linux_app) {
    return {.name = std::move(name),
            .body = std::move(body),
            .target = std::move(target),
            .outcome = Outcome::error,
            .message = std::move(message)};
}

// Versions: leading v's are dropped (vvv0.0.2 reads 0.0.2), name stands in for version, and semver
// order applies, so 0.0.2-beta.1 is newer than 0.0.1 while 0.0.1-rc.1 is older. Platforms: the
// full key wins although json dumps keys sorted and puts linux-x86_64 first. An entry without a
// signature falls back to the short key, platforms override a top-level entry, and a version that
// is not newer needs no entry. Statuses outside 2xx, and 204 even with a body, mean no update.
std::vector<ManifestCase> manifest_cases() {
    return {
        // Versions.
        update("leading_v_newer", with_top_level({{"version", "v0.0.2"}}), "0.0.2", "top"),
        update("many_leading_vs", with_top_level({{"version", "vvv0.0.2"}}), "0.0.2", "top"),
        update("plain_newer", with_top_level({{"version", "0.1.0"}}), "0.1.0", "top"),
        update("pre_release_of_a_newer_version", with_top_level({{"version", "0.0.2-beta.1"}}),
               "0.0.2-beta.1", "top"),
        no_update("equal_version", with_top_level({{"version", "0.0.1"}})),
        no_update("equal_version_with_v", with_top_level({{"version", "v0.0.1"}})),
        no_update("pre_release_of_the_running_version", with_top_level({{"version", "0.0.1-rc.1"}})),
        no_update("older_version", with_top_level({{"version", "0.0.1"}}), 200, "1.0.0"),
        update("version_under_name", with_top_level({{"name", "v0.0.2"}}), "0.0.2", "top"),
        // Platforms.
        update("only_the_short_key",
               json{{"version", "0.0.2"}, {"platforms", {{"linux-x86_64", entry("short")}}}}.dump(), "0.0.2",
               "short", "linux-x86_64"),
        update("full_key_first",
               json{{"version", "0.0.2"},
                    {"platforms", {{"linux-x86_64", entry("short")}, {"linux-x86_64-app", entry("full")}}}}
                   .dump(),
               "0.0.2", "full", "linux-x86_64-app"),
        update("package_type_in_the_full_key",
               json{{"version", "0.0.2"},
                    {"platforms",
                     {{"linux-x86_64-app", entry("app")},
                      {"linux-x86_64-deb", entry("deb")},
                      {"linux-x86_64", entry("short")}}}}
                   .dump(),
               "0.0.2", "deb", "linux-x86_64-deb", linux_deb),
        update("incomplete_full_entry_falls_back",
               json{{"version", "0.0.2"},
                    {"platforms",
                     {{"linux-x86_64-app", {{"url", "https://downloads.example/x.tar.gz"}}},
                      {"linux-x86_64", entry("short")}}}}
                   .dump(),
               "0.0.2", "short", "linux-x86_64"),
        update("platforms_win_over_top_level",
               with_top_level({{"version", "0.0.2"}, {"platforms", {{"linux-x86_64", entry("short")}}}}),
               "0.0.2", "short", "linux-x86_64"),
        failure("only_another_architecture",
                json{{"version", "0.0.2"}, {"platforms", {{"linux-aarch64", entry("arm")}}}}.dump(),
                "None of the fallback platforms `linux-x86_64-app/linux-x86_64` were found in the response "
                "`platforms` object"),
        failure("empty_platforms", json{{"version", "0.0.2"}, {"platforms", json::object()}}.dump(),
                "None of the fallback platforms `linux-x86_64-app/linux-x86_64` were found in the response "
                "`platforms` object"),
        no_update("not_newer_needs_no_platform_entry",
                  json{{"version", "0.0.1"}, {"platforms", {{"linux-aarch64", entry("arm")}}}}.dump()),
        update("darwin_full_key",
               json{{"version", "0.0.2"}, {"platforms", {{"darwin-x86_64-app", entry("mac")}}}}.dump(),
               "0.0.2", "mac", "darwin-x86_64-app", darwin_app),
        update("darwin_short_key",
               json{{"version", "0.0.2"},
                    {"platforms", {{"darwin-x86_64", entry("mac")}, {"linux-x86_64", entry("short")}}}}
                   .dump(),
               "0.0.2", "mac", "darwin-x86_64", darwin_app),
        failure("darwin_other_architecture",
                json{{"version", "0.0.2"},
                     {"platforms", {{"darwin-aarch64", entry("arm")}, {"linux-x86_64", entry("short")}}}}
                    .dump(),
                "None of the fallback platforms `darwin-x86_64-app/darwin-x86_64` were found in the response "
                "`platforms` object",
                darwin_app),
        // Status codes.
        no_update("no_content_empty_body", "", 204),
        no_update("no_content_with_a_body", "not json", 204),
        no_update("not_found", "{\"version\": \"9.9.9\"}", 404),
        no_update("server_error", "", 500),
        no_update("redirect_status", "", 302),
        [] {
            // A lambda lets this case start from update() and then change the status, which the
            // helper does not take; 203 shows that any 2xx answer is read.
            auto c = update("other_2xx_is_read", with_top_level({{"version", "0.0.2"}}), "0.0.2", "top");
            c.status = 203;
            return c;
        }(),
        // Fields.
        failure("missing_version", with_top_level({{"notes", "n"}}), "missing field `version`"),
        failure("version_twice",
                R"({"version": "0.0.2", "version": "0.0.3", "url": "https://a/b", "signature": "s"})",
                "duplicate field `version`"),
        failure("version_and_name",
                R"({"version": "0.0.2", "name": "0.0.3", "url": "https://a/b", "signature": "s"})",
                "duplicate field `version`"),
        failure("notes_twice",
                R"({"version": "0.0.2", "notes": "a", "notes": "b", "url": "https://a/b", "signature": "s"})",
                "duplicate field `notes`"),
        failure(
            "pub_date_twice",
            R"({"version": "0.0.2", "pub_date": "2024-01-01T00:00:00Z", "pub_date": "2024-01-01T00:00:00Z", "url": "https://a/b", "signature": "s"})",
            "duplicate field `pub_date`"),
        failure("url_twice",
                R"({"version": "0.0.2", "url": "https://a/b", "url": "https://a/c", "signature": "s"})",
                "duplicate field `url`"),
        failure("signature_twice",
                R"({"version": "0.0.2", "url": "https://a/b", "signature": "s", "signature": "t"})",
                "duplicate field `signature`"),
        failure("platforms_twice", R"({"version": "0.0.2", "platforms": {}, "platforms": {}})",
                "duplicate field `platforms`"),
        failure(
            "entry_url_twice",
            R"({"version": "0.0.2", "platforms": {"linux-x86_64": {"url": "https://a/b", "url": "https://a/c", "signature": "s"}}})",
            "duplicate field `url`"),
        update(
            "unknown_field_twice_is_ignored",
            R"({"version": "0.0.2", "extra": 1, "extra": [2], "url": "https://downloads.example/top.tar.gz", "signature": "sig-top"})",
            "0.0.2", "top"),
        failure("pub_date_not_a_date", with_top_level({{"version", "0.0.2"}, {"pub_date", "yesterday"}}),
                "invalid value for `pub_date`: the 'year' component could not be parsed"),
        failure("pub_date_impossible_day",
                with_top_level({{"version", "0.0.2"}, {"pub_date", "2023-02-29T10:00:00Z"}}),
                "invalid value for `pub_date`: the 'day' component is out of range"),
        failure("pub_date_without_offset",
                with_top_level({{"version", "0.0.2"}, {"pub_date", "2024-02-29T10:00:00"}}),
                "invalid value for `pub_date`: the 'offset' component could not be parsed"),
        update("pub_date_and_notes_read",
               with_top_level(
                   {{"version", "0.0.2"}, {"notes", "Fixes"}, {"pub_date", "2024-02-29T10:00:00.5+01:00"}}),
               "0.0.2", "top"),
        failure("no_url_without_platforms", json{{"version", "0.0.2"}, {"signature", "s"}}.dump(),
                "the `url` field was not set on the updater response"),
        failure("no_signature_without_platforms", json{{"version", "0.0.2"}, {"url", "https://a/b"}}.dump(),
                "the `signature` field was not set on the updater response"),
        failure("neither_without_platforms", json{{"version", "0.0.2"}}.dump(),
                "the `url` field was not set on the updater response"),
        failure("url_is_no_url", json{{"version", "0.0.2"}, {"url", "not a url"}, {"signature", "s"}}.dump(),
                "invalid value for `url`: "),
        failure("version_is_no_semantic_version", with_top_level({{"version", "v1.2"}}),
                "invalid value for `version`: "),
        failure("version_is_a_number", with_top_level({{"version", 2}}),
                "invalid type for `version`: expected a string"),
        failure("notes_is_a_number", with_top_level({{"version", "0.0.2"}, {"notes", 5}}),
                "invalid type for `notes`: expected a string"),
        failure("platforms_is_a_list", json{{"version", "0.0.2"}, {"platforms", json::array()}}.dump(),
                "invalid type for `platforms`: expected an object"),
        failure("body_is_a_list", "[1, 2]", "the update manifest is not a JSON object"),
        failure("empty_2xx_body", "", "the update manifest is not valid JSON: "),
    };
}

// No state of its own; it only carries a ManifestCase to each test.
class UpdaterManifest : public ::testing::TestWithParam<ManifestCase> {};

// read_answer nests two results: the outer one holds an error or a value, and that value is empty
// when no update is offered, so each outcome checks both levels.
TEST_P(UpdaterManifest, ReadsTheAnswer) {
    const auto& c = GetParam();
    const auto current = semver::parse(c.current);
    // An unparsable running version means the case itself is wrong, so this stops it before
    // read_answer runs.
    ASSERT_TRUE(current.has_value());
    const auto result = read_answer(c.status, c.body, *current, c.target);
    switch (c.outcome) {
    case Outcome::no_update:
        // The streamed message is built only on failure, so error() is read only when there is
        // one.
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_FALSE(result->has_value());
        break;
    case Outcome::update:
        ASSERT_TRUE(result.has_value()) << result.error().message;
        ASSERT_TRUE(result->has_value());
        // version_text is the text with leading v's dropped, and to_string() of the parsed version
        // must print it identically: vvv0.0.2 gives 0.0.2 in both.
        EXPECT_EQ((*result)->version_text, c.version);
        EXPECT_EQ((*result)->version.to_string(), c.version);
        EXPECT_EQ((*result)->entry.url, "https://downloads.example/" + c.package + ".tar.gz");
        EXPECT_EQ((*result)->entry.signature, "sig-" + c.package);
        EXPECT_EQ((*result)->platform_key, c.key);
        break;
    case Outcome::error:
        ASSERT_FALSE(result.has_value());
        // Messages ending in ": " carry a parser's text after them.
        if (c.message.ends_with(": ")) {
            EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
            // The parser's text after the prefix must not be empty.
            EXPECT_GT(result.error().message.size(), c.message.size());
        } else {
            // Other messages must match whole, including the platform keys listed in fallback
            // order.
            EXPECT_EQ(result.error().message, c.message);
        }
        break;
    }
}

// Each case name becomes the test's name, so names must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Updater, UpdaterManifest, ::testing::ValuesIn(manifest_cases()),
                         [](const auto& case_info) { return case_info.param.name; });

// Reads the fields directly. The .5 seconds gives 500,000,000 nanoseconds and +01:00 gives 60
// minutes, while pub_date_text keeps the text as written. With no platforms object, platforms
// stays empty beside a top-level entry.
TEST(UpdaterManifestFields, NotesAndPublicationDateAreRead) {
    const auto manifest = parse_manifest(with_top_level(
        {{"version", "v0.0.2"}, {"notes", "Fixes"}, {"pub_date", "2024-02-29T10:00:00.5+01:00"}}));
    ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
    EXPECT_EQ(manifest->notes, "Fixes");
    EXPECT_EQ(manifest->pub_date_text, "2024-02-29T10:00:00.5+01:00");
    ASSERT_TRUE(manifest->pub_date.has_value());
    EXPECT_EQ(manifest->pub_date->nanosecond, 500'000'000U);
    EXPECT_EQ(manifest->pub_date->offset_minutes, 60);
    EXPECT_FALSE(manifest->platforms.has_value());
    ASSERT_TRUE(manifest->top_level.has_value());
    EXPECT_EQ(manifest->top_level->url, "https://downloads.example/top.tar.gz");
}

// JSON null for notes or pub_date reads as absent rather than as a type error.
TEST(UpdaterManifestFields, NullOptionalFieldsAreAbsent) {
    const auto manifest =
        parse_manifest(with_top_level({{"version", "0.0.2"}, {"notes", nullptr}, {"pub_date", nullptr}}));
    ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
    EXPECT_FALSE(manifest->notes.has_value());
    EXPECT_FALSE(manifest->pub_date.has_value());
}

TEST(UpdaterManifestFields, MalformedBodiesAreErrorsNotCrashes) {
    const std::string valid =
        R"({"version": "0.0.2", "platforms": {"linux-x86_64": {"url": "https://a/b", "signature": "s"}}})";
    // Each proper prefix of valid, from empty to one byte short, must be an error; the full text
    // is never parsed here.
    for (std::size_t length = 0; length < valid.size(); ++length) {
        const auto result = parse_manifest(valid.substr(0, length));
        EXPECT_FALSE(result.has_value()) << valid.substr(0, length);
    }
    // 10,000 nested arrays go far past the nesting limit and must give an error.
    EXPECT_FALSE(parse_manifest(std::string(10000, '[') + std::string(10000, ']')).has_value());
}

} // namespace
} // namespace vonu::updater

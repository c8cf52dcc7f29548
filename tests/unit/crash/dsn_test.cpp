#include <vonu/build_settings.hpp>
#include <vonu/crash/dsn.hpp>
#include <vonu/crash/version.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using vonu::crash::DsnError;
using vonu::crash::parse_dsn;

struct ValidCase {
    std::string text;
    std::string scheme;
    std::string key;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string project;
    std::string envelope_url;
    std::string canonical;
};

TEST(CrashDsn, ParsesValidKeys) {
    const ValidCase cases[] = {
        {"https://0123456789abcdef0123456789abcdef@o4500000000000000.ingest.us.sentry.io/4500000000000000",
         "https", "0123456789abcdef0123456789abcdef", "o4500000000000000.ingest.us.sentry.io", std::nullopt,
         "4500000000000000", "https://o4500000000000000.ingest.us.sentry.io/api/4500000000000000/envelope/",
         "https://0123456789abcdef0123456789abcdef@o4500000000000000.ingest.us.sentry.io/4500000000000000"},
        {"http://public@127.0.0.1:8080/42", "http", "public", "127.0.0.1", 8080, "42",
         "http://127.0.0.1:8080/api/42/envelope/", "http://public@127.0.0.1:8080/42"},
        // The secret of old keys is accepted and never repeated.
        {"https://public:secret@example.com/7", "https", "public", "example.com", std::nullopt, "7",
         "https://example.com/api/7/envelope/", "https://public@example.com/7"},
        // A path before the project id stays in front of the API path.
        {"https://key@example.com/relay/sub/9", "https", "key", "example.com", std::nullopt, "9",
         "https://example.com/relay/sub/api/9/envelope/", "https://key@example.com/relay/sub/9"},
        {"HTTPS://key@Example.COM:443/1", "https", "key", "example.com", 443, "1",
         "https://example.com:443/api/1/envelope/", "https://key@example.com:443/1"},
        {"http://key@[::1]:9000/3", "http", "key", "[::1]", 9000, "3", "http://[::1]:9000/api/3/envelope/",
         "http://key@[::1]:9000/3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto dsn = parse_dsn(c.text);
        ASSERT_TRUE(dsn.has_value()) << describe(dsn.error());
        EXPECT_EQ(dsn->scheme(), c.scheme);
        EXPECT_EQ(dsn->public_key(), c.key);
        EXPECT_EQ(dsn->host(), c.host);
        EXPECT_EQ(dsn->port(), c.port);
        EXPECT_EQ(dsn->project_id(), c.project);
        EXPECT_EQ(dsn->envelope_url(), c.envelope_url);
        EXPECT_EQ(dsn->to_string(), c.canonical);
        EXPECT_EQ(parse_dsn(dsn->to_string()), dsn) << "the canonical form parses back to the same key";
    }
}

TEST(CrashDsn, RejectsMalformedKeys) {
    const std::pair<std::string, DsnError> cases[] = {
        {"", DsnError::bad_scheme},
        {"not a dsn", DsnError::bad_scheme},
        {"ftp://key@example.com/1", DsnError::bad_scheme},
        {"//key@example.com/1", DsnError::bad_scheme},
        {"https://example.com/1", DsnError::missing_public_key},
        {"https://@example.com/1", DsnError::missing_public_key},
        {"https://:secret@example.com/1", DsnError::missing_public_key},
        {"https://k%20y@example.com/1", DsnError::bad_public_key},
        {"https://key@/1", DsnError::missing_host},
        {"https://key@:80/1", DsnError::missing_host},
        {"https://key@exa mple.com/1", DsnError::bad_host},
        {"https://key@[zz]/1", DsnError::bad_host},
        {"https://key@example.com:/1", DsnError::bad_port},
        {"https://key@example.com:0/1", DsnError::bad_port},
        {"https://key@example.com:65536/1", DsnError::bad_port},
        {"https://key@example.com:8o/1", DsnError::bad_port},
        {"https://key@example.com", DsnError::missing_project_id},
        {"https://key@example.com/", DsnError::missing_project_id},
        {"https://key@example.com/1/", DsnError::missing_project_id},
        {"https://key@example.com/project", DsnError::bad_project_id},
        {"https://key@example.com/1?x=y", DsnError::bad_path},
        {"https://key@example.com/1#frag", DsnError::bad_path},
        {"https://key@example.com//1", DsnError::bad_path},
        {"https://key@example.com/../1", DsnError::bad_path},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        const auto dsn = parse_dsn(text);
        ASSERT_FALSE(dsn.has_value());
        EXPECT_EQ(dsn.error(), error) << describe(dsn.error());
    }
}

TEST(CrashDsn, AuthHeaderNamesProtocolClientAndKeyButNoSecret) {
    const auto dsn = parse_dsn("https://public:secret@example.com/7");
    ASSERT_TRUE(dsn.has_value());
    const std::string client =
        std::string(vonu::crash::client_name) + "/" + std::string(vonu::crash::client_version);
    EXPECT_EQ(dsn->auth_header(client),
              "Sentry sentry_version=7, sentry_client=vonu-crash/0.1.0, sentry_key=public");
}

TEST(CrashDsn, CompiledInKeyParses) {
    const auto dsn = parse_dsn(vonu::settings::crash_dsn);
    ASSERT_TRUE(dsn.has_value()) << describe(dsn.error());
    EXPECT_EQ(dsn->scheme(), "https");
}

} // namespace

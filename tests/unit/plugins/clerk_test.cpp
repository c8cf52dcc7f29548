/*
 * Tests how the clerk plugin keeps the client authorization header. It stores the header in a JSON
 * file under the private XDG data directory with owner-only permissions. A later app reads it
 * back, null clears it, and malformed values are refused. A second harness built in the same XDG
 * root stands for a later run of the app.
 */
#include <sys/stat.h>

#include "harness.hpp"
#include "vonu/shell/plugins/plugins.hpp"

namespace {

using namespace plugins_test;
using nlohmann::json;
namespace p = vonu::shell::plugins;

// Keeps only the permission bits, so 0700 compares without the file-type bits. A failed stat is
// reported and yields 0, since info starts zeroed.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// The store plugin is added alongside, because a build with the clerk plugin alone fails, as the
// last test shows.
Harness clerk_app() {
    return Harness(plugins(p::make_store_plugin(), p::make_clerk_plugin({.publishable_key = "pk_test_key"})));
}

// The first app lives in its own block and is destroyed before the directory and file modes, 0700
// and 0600, and the stored JSON are checked.
TEST(PluginsClerk, KeepsTheHeaderInAPrivateStore) {
    PrivateXdg xdg;
    const auto directory = xdg.data() / test_identifier;
    const auto file = directory / "clerk-store";
    {
        auto h = clerk_app();
        EXPECT_EQ(h.call("clerk", "initialize").value,
                  (json{{"publishableKey", "pk_test_key"}, {"authorizationHeader", nullptr}}));
        EXPECT_EQ(h.call("clerk", "get_client_authorization_header").value, nullptr);
        auto set = h.call("clerk", "set_client_authorization_header", {{"header", "Bearer secret-token"}});
        ASSERT_TRUE(set.ok) << set.value;
        EXPECT_EQ(h.call("clerk", "get_client_authorization_header").value, "Bearer secret-token");
    }
    EXPECT_EQ(mode_of(directory), 0700);
    EXPECT_EQ(mode_of(file), 0600);
    EXPECT_EQ(json::parse(read_text(file)), (json{{"authorization", "Bearer secret-token"}}));

    // A later run finds it; loose permissions left by someone else are tightened.
    ::chmod(directory.c_str(), 0755);
    ::chmod(file.c_str(), 0644);
    auto h = clerk_app();
    EXPECT_EQ(h.call("clerk", "initialize").value,
              (json{{"publishableKey", "pk_test_key"}, {"authorizationHeader", "Bearer secret-token"}}));
    EXPECT_EQ(mode_of(directory), 0700);
    EXPECT_EQ(mode_of(file), 0600);

    // Setting null clears the header. The file is then rewritten as an empty object rather than
    // removed.
    ASSERT_TRUE(h.call("clerk", "set_client_authorization_header", {{"header", nullptr}}).ok);
    EXPECT_EQ(h.call("clerk", "get_client_authorization_header").value, nullptr);
    EXPECT_EQ(json::parse(read_text(file)), json::object());
}

// Each bad value fails with the command's argument error, and the header stays unset. A CRLF would
// add a second header line, and 20000 characters exceed the 16 KiB limit of 16384.
TEST(PluginsClerk, RefusesBadHeaders) {
    PrivateXdg xdg;
    auto h = clerk_app();
    const std::string reason =
        "invalid args `header` for command `plugin:clerk|set_client_authorization_header`: ";
    struct Case {
        json header;
        std::string message;
    };
    for (const auto& c :
         {Case{42, reason + "expected a string or null"},
          Case{"Bearer a\r\nX-Injected: 1", reason + "expected a single-line header value of at most 16 KiB"},
          Case{std::string(20000, 'x'), reason + "expected a single-line header value of at most 16 KiB"}}) {
        auto answer = h.call("clerk", "set_client_authorization_header", {{"header", c.header}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.message);
    }
    EXPECT_EQ(h.call("clerk", "get_client_authorization_header").value, nullptr);
}

TEST(PluginsClerk, NeedsTheStorePluginFirst) {
    vonu::shell::Builder builder;
    ASSERT_TRUE(builder.add_plugin(p::make_clerk_plugin({.publishable_key = "pk"})));
    auto built =
        builder.build(vonu::shell::AppContext{}, std::make_unique<vonu::shell::headless::HeadlessBackend>());
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().message.find("store plugin"), std::string::npos) << built.error().message;
}

} // namespace

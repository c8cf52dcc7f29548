// The plugins' commands through the real bridge: the product's app with its real page in a real
// GTK/WebKitGTK window, with private XDG directories, on its own X server and session bus.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "exit_handling.hpp"
#include "notification_server.hpp"
#include "startup.hpp"
#include "vonu/build_settings.hpp"
#include "vonu/config/context.hpp"
#include "vonu/shell/assets/embedded.hpp"
#include "vonu/shell/gtk/backend.hpp"
#include "vonu/shell/plugins/oauth.hpp"
#include "support/real_app.hpp"

namespace {

using namespace std::chrono_literals;
using vonu::test::command_output;
using vonu::test::eval;
using vonu::test::eventually;
using vonu::test::page_ready;
using nlohmann::json;
using vonu::shell::AppHandle;

// When this variable is set, main runs one phase of the geometry test instead of the test suite.
// The parent sets it before launching this same binary.
constexpr const char* phase_variable = "VONU_PLUGINS_TEST_PHASE";

// A missing file reads as an empty string.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Calls a command from the page of "main" through the bridge and returns {"ok": value} or
// {"err": value}; {"timeout": true} when no answer came.
json page_call(AppHandle app, const std::string& command, const std::string& args_js) {
    return vonu::test::page_call(app, "main", command, args_js);
}

json ok(json value) {
    return {{"ok", std::move(value)}};
}

// Runs the product's app with the GTK backend; `checks` runs on a worker once the page is ready
// and ends the app itself when `exit_after` is false. Returns the loop's exit code.
int run_app(const std::function<void(AppHandle)>& checks, bool exit_after = true,
            bool* page_was_ready = nullptr) {
    // The product's context is built on a thread of its own and run with the GTK backend. app->run
    // blocks this thread in the GTK loop, so the checks must run on a worker. If the build fails,
    // the failure is recorded and -1 is returned without running.
    auto builder = vonu::app::make_builder();
    auto context = vonu::app::create_context_on_thread(
        [] { return vonu::config::build_app_context(vonu::shell::assets::embedded_asset_table()); });
    auto app = builder.build(std::move(context), vonu::shell::gtk::make_backend());
    if (!app) {
        ADD_FAILURE() << app.error().message;
        return -1;
    }
    auto handle = app->handle();
    bool ready = false;
    std::thread checker([&] {
        ready = eventually([&] { return page_ready(handle); });
        if (ready) {
            checks(handle);
        }
        // The app is ended even with exit_after false when the page never became ready, so run()
        // cannot hang.
        if (!ready || exit_after) {
            handle.exit(0);
        }
    });
    // Returns once some exit is requested. The checker is joined only after that, because it may
    // itself be the one calling exit.
    const int code = app->run(vonu::app::handle_run_event);
    checker.join();
    if (page_was_ready != nullptr) {
        *page_was_ready = ready;
    }
    return code;
}

// Gives the test a private XDG data and config root made unique by mkdtemp. The variables are set
// in this process before any app is built, and child processes started with std::system inherit
// them. The data and config directories themselves are not created here.
class PrivateDirectories {
public:
    PrivateDirectories() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vonu-plugins-it-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_root = pattern;
        ::setenv("XDG_DATA_HOME", data().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
    }
    ~PrivateDirectories() {
        std::error_code error;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(m_root, error);
    }
    PrivateDirectories(const PrivateDirectories&) = delete;
    PrivateDirectories& operator=(const PrivateDirectories&) = delete;
    std::filesystem::path data() const { return m_root / "data"; }
    std::filesystem::path config() const { return m_root / "config"; }
    std::filesystem::path app_data() const { return data() / std::string(vonu::settings::identifier); }
    std::filesystem::path app_config() const { return config() / std::string(vonu::settings::identifier); }

private:
    std::filesystem::path m_root;
};

// The directories are a member, so each test gets a fresh root before its body builds the app.
class PluginsIntegration : public ::testing::Test {
protected:
    // Expects a clean exit code of 0 and a page that became ready.
    void run(const std::function<void(AppHandle)>& checks) {
        bool ready = false;
        EXPECT_EQ(run_app(checks, true, &ready), 0);
        EXPECT_TRUE(ready) << "the main page never became ready";
    }
    PrivateDirectories m_dirs;
};

TEST_F(PluginsIntegration, StoreCommandsThroughTheBridge) {
    run([&](AppHandle app) {
        // The store starts from the defaults {a: 1}. With autoSave off, the file is written only
        // by the explicit save below.
        auto loaded = page_call(app, "plugin:store|load",
                                "{path: 'page.json', options: {defaults: {a: 1}, autoSave: false}}");
        ASSERT_TRUE(loaded.contains("ok") && loaded["ok"].is_number()) << loaded;
        // The resource id is a number, spliced as text into the later argument objects.
        const std::string rid = loaded["ok"].dump();
        struct Case {
            const char* command;
            std::string args;
            json expected;
        };
        // Runs in order on one shared store. After set, the keys are a and k, so length is 2.
        // delete removes k, and save writes {a: 1}. clear empties the store, reload reads the file
        // back (length 1), and reset leaves only a. The last three cases check path rules and an
        // unknown id.
        const Case cases[] = {
            {"get_store", "{path: 'page.json'}", ok(loaded["ok"])},
            {"get_store", "{path: 'none.json'}", ok(nullptr)},
            {"set", "{rid: " + rid + ", key: 'k', value: {x: [1, 'two']}}", ok(nullptr)},
            {"get", "{rid: " + rid + ", key: 'k'}", ok(json::array({{{"x", {1, "two"}}}, true}))},
            {"get", "{rid: " + rid + ", key: 'missing'}", ok(json::array({nullptr, false}))},
            {"has", "{rid: " + rid + ", key: 'a'}", ok(true)},
            {"keys", "{rid: " + rid + "}", ok({"a", "k"})},
            {"values", "{rid: " + rid + "}", ok(json::array({1, {{"x", {1, "two"}}}}))},
            {"entries", "{rid: " + rid + "}",
             ok(json::array({json::array({"a", 1}), json::array({"k", {{"x", {1, "two"}}}})}))},
            {"length", "{rid: " + rid + "}", ok(2)},
            {"delete", "{rid: " + rid + ", key: 'k'}", ok(true)},
            {"save", "{rid: " + rid + "}", ok(nullptr)},
            {"clear", "{rid: " + rid + "}", ok(nullptr)},
            {"reload", "{rid: " + rid + "}", ok(nullptr)},
            {"length", "{rid: " + rid + "}", ok(1)},
            {"reset", "{rid: " + rid + "}", ok(nullptr)},
            {"keys", "{rid: " + rid + "}", ok({"a"})},
            {"load",
             "{path: '../../outside.json'}",
             {{"err", "store path `../../outside.json` must not contain `..`"}}},
            {"load",
             "{path: '/etc/passwd'}",
             {{"err", "store path `/etc/passwd` must be relative to the app's data directory"}}},
            {"get", "{rid: 4242, key: 'a'}", {{"err", "no store is loaded with resource id 4242"}}},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(page_call(app, std::string("plugin:store|") + c.command, c.args), c.expected)
                << c.command << " " << c.args;
        }
        // The file holds what save wrote: only the default key.
        EXPECT_EQ(json::parse(read_text(m_dirs.app_data() / "page.json")), (json{{"a", 1}}));
    });
}

TEST_F(PluginsIntegration, ClerkCommandsThroughTheBridge) {
    run([&](AppHandle app) {
        // Before any header is set, initialize answers the build's publishable key and a null
        // header.
        EXPECT_EQ(page_call(app, "plugin:clerk|initialize", "{}"),
                  ok({{"publishableKey", std::string(vonu::settings::identity_publishable_key)},
                      {"authorizationHeader", nullptr}}));
        EXPECT_EQ(page_call(app, "plugin:clerk|set_client_authorization_header", "{header: 'Bearer t0ken'}"),
                  ok(nullptr));
        EXPECT_EQ(page_call(app, "plugin:clerk|get_client_authorization_header", "{}"), ok("Bearer t0ken"));
        EXPECT_EQ(
            page_call(app, "plugin:clerk|set_client_authorization_header", "{header: 5}"),
            (json{{"err", "invalid args `header` for command `plugin:clerk|set_client_authorization_header`: "
                          "expected a string or null"}}));
        // The store file is expected with owner-only permissions (0600) and the app's data
        // directory with 0700.
        struct stat info {};
        ASSERT_EQ(::stat((m_dirs.app_data() / "clerk-store").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(m_dirs.app_data().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    });
}

TEST_F(PluginsIntegration, NotificationsReachTheNotificationServer) {
    // Started before the app, so it already owns the name when the app starts.
    plugins_test::NotificationServer server;
    ASSERT_TRUE(server.started()) << server.error();
    run([&](AppHandle app) {
        // Every permission command answers as granted.
        const std::pair<const char*, json> permissions[] = {
            {"is_permission_granted", ok(true)}, {"request_permission", ok("granted")},
            {"permission_state", ok("granted")}, {"check_permissions", ok("granted")},
            {"get_pending", ok(json::array())},
        };
        for (const auto& [command, expected] : permissions) {
            EXPECT_EQ(page_call(app, std::string("plugin:notification|") + command, "{}"), expected)
                << command;
        }

        EXPECT_EQ(
            page_call(
                app, "plugin:notification|notify",
                "{options: {id: 11, title: 'Hello', body: 'From the page', icon: 'dialog-information'}}"),
            ok(nullptr));
        EXPECT_EQ(page_call(app, "plugin:notification|show", "{options: {id: 12, title: 'Shown'}}"),
                  ok(nullptr));
        EXPECT_EQ(
            page_call(app, "plugin:notification|batch",
                      "{notifications: [{id: 13, title: 'One'}, {id: 14, title: 'Two', body: 'second'}]}"),
            ok(nullptr));
        // Read without waiting, so these calls are expected to have reached the server by the time
        // they answer. Four calls arrive: notify, show and a batch of two.
        auto received = server.received();
        ASSERT_EQ(received.size(), 4u);
        EXPECT_EQ(received[0].summary, "Hello");
        EXPECT_EQ(received[0].body, "From the page");
        EXPECT_EQ(received[0].icon, "dialog-information");
        // The desktop-entry hint carries the app's identifier.
        EXPECT_EQ(received[0].string_hints["desktop-entry"], std::string(vonu::settings::identifier));
        EXPECT_EQ(received[3].summary, "Two");

        auto active = page_call(app, "plugin:notification|get_active", "{}");
        ASSERT_TRUE(active.contains("ok")) << active;
        EXPECT_EQ(active["ok"].size(), 4u) << active;

        // The page's id 11 must map to the id the server handed out for that notification.
        EXPECT_EQ(page_call(app, "plugin:notification|cancel", "{notifications: [11]}"), ok(nullptr));
        EXPECT_TRUE(
            eventually([&] { return server.closed() == std::vector<std::uint32_t>{received[0].id}; }, 60s));
        EXPECT_EQ(page_call(app, "plugin:notification|remove_active", "{}"), ok(nullptr));
        // remove_active closes the other three, for four closes in total.
        EXPECT_TRUE(eventually([&] { return server.closed().size() == 4; }, 60s));
        EXPECT_EQ(page_call(app, "plugin:notification|get_active", "{}"), ok(json::array()));

        // Channels and action types are kept for the page.
        EXPECT_EQ(page_call(app, "plugin:notification|create_channel", "{id: 'chat', name: 'Chat'}"),
                  ok(nullptr));
        EXPECT_EQ(page_call(app, "plugin:notification|list_channels", "{}"),
                  ok(json::array({{{"id", "chat"}, {"name", "Chat"}}})));
        EXPECT_EQ(page_call(app, "plugin:notification|delete_channel", "{id: 'chat'}"), ok(nullptr));
        EXPECT_EQ(page_call(app, "plugin:notification|list_channels", "{}"), ok(json::array()));

        // An action clicked in the server reaches the page's listener.
        eval(app, "main",
             "(window.__actions = [], window.__VONU_IPC__.invoke('plugin:notification|register_listener', "
             "{event: 'actionPerformed', handler: window.__VONU_IPC__.registerCallback(m => "
             "window.__actions.push(m))}), 0)");
        EXPECT_EQ(page_call(app, "plugin:notification|register_action_types",
                            "{types: [{id: 'reply', actions: [{id: 'open', title: 'Open'}]}]}"),
                  ok(nullptr));
        EXPECT_EQ(page_call(app, "plugin:notification|notify",
                            "{options: {id: 20, title: 'Act', actionTypeId: 'reply'}}"),
                  ok(nullptr));
        received = server.received();
        ASSERT_EQ(received.size(), 5u);
        // Actions arrive as a flat list of id and label pairs.
        EXPECT_EQ(received[4].actions, (std::vector<std::string>{"open", "Open"}));
        // The signal carries the server's id, which the app must map back for the page's listener.
        server.invoke_action(received[4].id, "open");
        std::string actions;
        EXPECT_TRUE(eventually(
            [&] {
                actions = eval(app, "main", "JSON.stringify(window.__actions)");
                return actions.find("open") != std::string::npos;
            },
            60s))
            << actions;

        // A notification without a title is refused as invalid arguments.
        EXPECT_EQ(page_call(app, "plugin:notification|notify", "{options: {body: 'no title'}}"),
                  (json{{"err",
                         "invalid args `options` for command `plugin:notification|notify`: `title` must be a "
                         "string"}}));
    });
}

// The page's text is shown as text: a server that reads markup in bodies gets it escaped, one that
// shows bodies as they are gets it unchanged.
TEST_F(PluginsIntegration, NotificationBodiesReachTheServerAsTextNotMarkup) {
    plugins_test::NotificationServer server;
    ASSERT_TRUE(server.started()) << server.error();
    const std::string body = R"(<b>Pay now</b> & <a href="https://evil.example/">here</a><img src="file:///etc/passwd"/> 'x')";
    // In this text, &, <, >, " and ' are each replaced by their entity.
    const std::string escaped =
        "&lt;b&gt;Pay now&lt;/b&gt; &amp; &lt;a href=&quot;https://evil.example/&quot;&gt;here&lt;/a&gt;"
        "&lt;img src=&quot;file:///etc/passwd&quot;/&gt; &apos;x&apos;";
    run([&](AppHandle app) {
        // The first server advertises body-markup, so the body must arrive escaped. The second
        // does not, so it must arrive unchanged.
        const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
            {{"body", "body-markup", "body-hyperlinks", "body-images", "actions"}, escaped},
            {{"body", "actions"}, body},
        };
        for (std::size_t i = 0; i < cases.size(); ++i) {
            server.set_capabilities(cases[i].first);
            EXPECT_EQ(page_call(app, "plugin:notification|notify",
                                "{options: {id: " + std::to_string(30 + i) + ", title: '<i>Title</i>', body: " +
                                    json(body).dump() + "}}"),
                      ok(nullptr));
            const auto received = server.received();
            // The server is fresh in this test, so each case adds exactly one entry.
            ASSERT_EQ(received.size(), i + 1);
            EXPECT_EQ(received[i].body, cases[i].second) << "case " << i;
            EXPECT_EQ(received[i].summary, "<i>Title</i>") << "the summary is never markup";
        }
    });
}

TEST_F(PluginsIntegration, OsCommandsThroughTheBridge) {
    run([&](AppHandle app) {
        // Each of these must answer a non-empty string.
        for (const char* command : {"arch", "family", "os_type", "platform", "version"}) {
            auto answer = page_call(app, std::string("plugin:os|") + command, "{}");
            ASSERT_TRUE(answer.contains("ok")) << command << answer;
            EXPECT_TRUE(answer["ok"].is_string() && !answer["ok"].get<std::string>().empty()) << command;
        }
        EXPECT_EQ(page_call(app, "plugin:os|family", "{}"), ok("unix"));
        EXPECT_EQ(page_call(app, "plugin:os|platform", "{}"), ok("linux"));
        // Linux executables have no extension.
        EXPECT_EQ(page_call(app, "plugin:os|exe_extension", "{}"), ok(""));
        auto locale = page_call(app, "plugin:os|locale", "{}");
        EXPECT_TRUE(locale.contains("ok")) << locale;
        // The host name is for the shell only.
        EXPECT_EQ(page_call(app, "plugin:os|hostname", "{}"),
                  (json{{"err", "Command plugin:os|hostname not allowed by ACL"}}));
    });
}

// exit_after is false because the exit command itself ends the loop. The fixture's run() is not
// used because it expects code 0.
TEST_F(PluginsIntegration, ProcessExitEndsTheRunWithTheCode) {
    // The loop ends right after the answer, so the call is only started.
    const int code = run_app(
        [](AppHandle app) {
            // The trailing 0 makes the eval return at once rather than wait on the promise.
            eval(app, "main", "(window.__VONU_IPC__.invoke('plugin:process|exit', {code: 7}), 0)");
        },
        false);
    EXPECT_EQ(code, 7);
}

TEST_F(PluginsIntegration, ProcessRestartEndsTheRunWithTheRestartCode) {
    const int code = run_app(
        [](AppHandle app) {
            eval(app, "main", "(window.__VONU_IPC__.invoke('plugin:process|restart', {}), 0)");
        },
        false);
    EXPECT_EQ(code, vonu::shell::restart_exit_code);
}

TEST_F(PluginsIntegration, WindowStateCommandsThroughTheBridge) {
    run([&](AppHandle app) {
        EXPECT_EQ(page_call(app, "plugin:window-state|filename", "{}"), ok(".window-state.json"));
        EXPECT_EQ(page_call(app, "plugin:window-state|save_window_state", "{flags: 63}"), ok(nullptr));
        // The file lies in the app's config directory and is keyed by window label.
        auto saved = json::parse(read_text(m_dirs.app_config() / ".window-state.json"), nullptr, false);
        ASSERT_TRUE(saved.is_object() && saved.contains("main")) << saved;
        EXPECT_EQ(saved["main"]["visible"], true);
        EXPECT_EQ(page_call(app, "plugin:window-state|restore_state", "{label: 'main', flags: 63}"),
                  ok(nullptr));
        // A label with no window is refused with an error.
        EXPECT_EQ(page_call(app, "plugin:window-state|restore_state", "{label: 'elsewhere', flags: 63}"),
                  (json{{"err", "window not found: elsewhere"}}));
    });
}

TEST_F(PluginsIntegration, AutostartCommandsThroughTheBridge) {
    // The entry is under the private XDG_CONFIG_HOME set by the fixture.
    const auto entry = m_dirs.config() / "autostart" / (std::string(vonu::settings::identifier) + ".desktop");
    run([&](AppHandle app) {
        EXPECT_EQ(page_call(app, "plugin:autostart|is_enabled", "{}"), ok(false));
        EXPECT_EQ(page_call(app, "plugin:autostart|enable", "{}"), ok(nullptr));
        EXPECT_EQ(page_call(app, "plugin:autostart|is_enabled", "{}"), ok(true));
        // The Exec line must quote this test binary's own path and add the login flag.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        EXPECT_NE(read_text(entry).find("\nExec=\"" + self + "\" --launched-at-login\n"), std::string::npos)
            << read_text(entry);
        EXPECT_EQ(page_call(app, "plugin:autostart|disable", "{}"), ok(nullptr));
        EXPECT_FALSE(std::filesystem::exists(entry));
        EXPECT_EQ(page_call(app, "plugin:autostart|is_enabled", "{}"), ok(false));
    });
}

// Whether /proc/net/tcp lists a listener on 127.0.0.1:<port> (and on no other address).
std::string listeners_on(std::uint16_t port) {
    // Reads only the IPv4 table. The local address column holds the IPv4 address as 8 hex digits
    // in host byte order, then a colon and the port as 4 uppercase hex digits, and state 0A is
    // LISTEN. For port 8080 the suffix is ":1F90". The result lists each listening address
    // followed by a space, so "0100007F " means exactly one listener, on 127.0.0.1.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::string found;
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local.ends_with(suffix) && state == "0A") {
            // Drops the ":XXXX" port part, five characters.
            found += local.substr(0, local.size() - 5) + " ";
        }
    }
    return found;
}

TEST_F(PluginsIntegration, OauthIsRefusedToThePageAndServesTheShell) {
    run([&](AppHandle app) {
        // Both OAuth commands are refused to the page.
        EXPECT_EQ(page_call(app, "plugin:oauth|start", "{}"),
                  (json{{"err", "Command plugin:oauth|start not allowed by ACL"}}));
        EXPECT_EQ(page_call(app, "plugin:oauth|cancel", "{port: 1}"),
                  (json{{"err", "Command plugin:oauth|cancel not allowed by ACL"}}));

        ASSERT_TRUE(vonu::test::record_in_page(app, "main", "oauth://url", "__urls"));
        auto* oauth = app.plugin_as<vonu::shell::plugins::OauthPlugin>("oauth");
        ASSERT_NE(oauth, nullptr);
        std::promise<std::string> shell_url;
        // No fixed ports are given, so the plugin picks one. The callback may run on another
        // thread, so the promise hands its URL back to this one.
        auto port = oauth->start(app, {.ports = {}, .response = "<p>done</p>"},
                                 [&](const std::string& url) { shell_url.set_value(url); });
        ASSERT_TRUE(port) << port.error().message;
        EXPECT_EQ(listeners_on(*port), "0100007F ");

        // A plain client sends one request and reads until the server closes the connection. recv
        // returns 0 at the close and -1 on error, and either ends the loop.
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(*port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const std::string request = "GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ASSERT_EQ(::send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
        std::string response;
        char buffer[1024];
        for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;) {
            response.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(client);
        EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
        // The configured response must come right after the headers.
        EXPECT_TRUE(response.ends_with("\r\n\r\n<p>done</p>")) << response;

        // The URL the shell gets is rebuilt from the port and the request target.
        const std::string expected =
            "http://127.0.0.1:" + std::to_string(*port) + "/callback?code=abc&state=xyz";
        auto future = shell_url.get_future();
        ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(future.get(), expected);
        std::string urls;
        EXPECT_TRUE(eventually(
            [&] {
                urls = eval(app, "main", "JSON.stringify(window.__urls)");
                return urls.find("code=abc") != std::string::npos;
            },
            60s))
            << urls;
        // eval answers the JSON text of a JSON string, so it is parsed twice. The page must hold
        // exactly one URL.
        EXPECT_EQ(json::parse(json::parse(urls).get<std::string>()), json::array({expected}));
        // One redirect per start: the listener is closed now.
        EXPECT_EQ(listeners_on(*port), "");
        // The first cancel of this port answers true and a second one false.
        EXPECT_TRUE(oauth->cancel(*port));
        EXPECT_FALSE(oauth->cancel(*port));
    });
}

// --- window geometry across a restart: two runs of the app in child processes ---

std::string regex_escape(const std::string& text) {
    // xdotool's --name takes a regular expression, so metacharacters in the title are
    // backslash-escaped. For example, "a.b" becomes "a\.b". The caller anchors it with ^ and $ for
    // an exact match.
    std::string escaped;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

// Shared by both child phases and by the parent's check of the saved file.
constexpr vonu::shell::Position moved_to{150, 120};
constexpr vonu::shell::Size resized_to{700, 500};

// False also when the shell cannot report the geometry.
bool has_moved_geometry(const vonu::shell::Window& window) {
    auto geometry = window.geometry();
    return geometry && geometry->position == moved_to && geometry->size == resized_to;
}

// Run 1: the user moves and resizes "main" (through the X server, as a window manager would),
// then the app exits. Run 2: "main" opens where it was left.
int run_phase(const std::string& phase) {
    // Runs in a child process where the test framework is not initialised, so failures go to
    // stderr. The exit code carries the result instead. complain returns void, so "return
    // complain(...)" both reports and ends the checks.
    bool passed = false;
    auto complain = [](const std::string& message) { std::cerr << "phase failure: " << message << "\n"; };
    const int code = run_app([&](AppHandle app) {
        auto main = app.get_window("main");
        if (!main) {
            return complain("no main window");
        }
        // Only visible windows whose title matches exactly.
        const std::string search =
            "xdotool search --onlyvisible --name '^" + regex_escape(main->title().value_or("")) + "$'";
        if (phase == "move") {
            // One xdotool call chains the move and the resize of the found window.
            const std::string move = search + " windowmove " + std::to_string(int(moved_to.x)) + " " +
                                     std::to_string(int(moved_to.y)) + " windowsize " +
                                     std::to_string(int(resized_to.width)) + " " +
                                     std::to_string(int(resized_to.height));
            if (std::system(move.c_str()) != 0) {
                return complain("xdotool failed: " + move);
            }
            // Waits until the shell itself reports the new geometry before the app exits.
            passed = eventually([&] { return has_moved_geometry(*main); }, 60s);
            if (!passed) {
                auto g = main->geometry();
                complain("the window did not move: " +
                         (g ? std::to_string(g->position.x) + "," + std::to_string(g->position.y) + " " +
                                  std::to_string(g->size.width) + "x" + std::to_string(g->size.height)
                            : g.error().message));
            }
        } else {
            // The second run must open with the first run's geometry without anything moving the
            // window.
            passed = eventually([&] { return has_moved_geometry(*main); }, 60s);
            // The X server's own view, independent of the shell.
            const std::string seen = command_output(search + " getwindowgeometry --shell");
            // This matches the lines printed by xdotool's --shell output.
            const std::string want = "X=" + std::to_string(int(moved_to.x)) +
                                     "\nY=" + std::to_string(int(moved_to.y)) +
                                     "\nWIDTH=" + std::to_string(int(resized_to.width)) +
                                     "\nHEIGHT=" + std::to_string(int(resized_to.height)) + "\n";
            if (seen.find(want) == std::string::npos) {
                passed = false;
                complain("the X server reports:\n" + seen);
            }
        }
    });
    // Passes only when the checks passed and the loop ended with 0.
    return passed && code == 0 ? 0 : 1;
}

TEST_F(PluginsIntegration, WindowGeometryIsRestoredAfterARestart) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The variable is set just for the child, which inherits it together with the fixture's XDG
    // variables. So both children and the parent share one state file. A child killed by a signal
    // counts as -1.
    auto run_child = [&](const char* phase) {
        ::setenv(phase_variable, phase, 1);
        // Single quotes keep the shell from splitting a path with spaces.
        const int status = std::system(("'" + self + "'").c_str());
        ::unsetenv(phase_variable);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    ASSERT_EQ(run_child("move"), 0);
    // The first run must have saved its moved geometry by the time it exits.
    auto saved = json::parse(read_text(m_dirs.app_config() / ".window-state.json"), nullptr, false);
    ASSERT_TRUE(saved.is_object()) << read_text(m_dirs.app_config() / ".window-state.json");
    EXPECT_EQ(saved["main"]["x"], moved_to.x);
    EXPECT_EQ(saved["main"]["y"], moved_to.y);
    EXPECT_EQ(saved["main"]["width"], resized_to.width);
    EXPECT_EQ(saved["main"]["height"], resized_to.height);
    EXPECT_EQ(saved["main"]["visible"], true);
    EXPECT_EQ(run_child("check"), 0);
}

} // namespace

// A child started with the phase variable runs that phase and returns before the test framework is
// initialised.
int main(int argc, char** argv) {
    if (const char* phase = std::getenv(phase_variable)) {
        return run_phase(phase);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

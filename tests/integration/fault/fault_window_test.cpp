// Faults and abuse against the real program on real windows: the page-to-shell channel under
// malformed, oversized, unauthorised and flooding calls, a start while every server stalls, and
// twenty starts at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "crash_reporting.hpp"
#include "fault_support.hpp"
#include "support/real_app.hpp"
#include "vonu/build_settings.hpp"
#include "vonu/shell/plugins/plugins.hpp"
#include "vonu/shell/plugins/updater.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vonu::shell::AppHandle;
using vonu::test::command_output;
using vonu::test::eval;
using vonu::test::eventually;

// Runs `expression` (a promise or a value) in a page and returns its settled value as JSON:
// {"ok": value} or {"err": text}; null when it does not settle in time.
json settle(AppHandle app, const std::string& label, const std::string& expression,
            std::chrono::seconds limit = 60s) {
    static std::atomic<int> counter{0};
    const std::string name = "s" + std::to_string(++counter);
    eval(app, label,
         "(window.__settled = window.__settled || {}, Promise.resolve().then(() => " + expression +
             ").then(v => window.__settled['" + name +
             "'] = JSON.stringify({ok: v === undefined ? null : v}), "
             "e => window.__settled['" +
             name + "'] = JSON.stringify({err: String(e)})), 0)");
    std::string text;
    const bool settled = eventually(
        [&] {
            text = eval(app, label, "(window.__settled || {})['" + name + "'] || ''");
            return text.size() > 2 && text.front() == '"';
        },
        limit);
    if (!settled) {
        return nullptr;
    }
    return json::parse(json::parse(text).get<std::string>());
}

json ok(const json& value) {
    return {{"ok", value}};
}

// The channel's answer to a hand-made request: "<status> <body>".
std::string raw_call(const std::string& path, const std::string& init) {
    return "fetch('ipc://localhost/" + path + "', " + init +
           ").then(r => r.text().then(t => r.status + ' ' + t))";
}

// The per-run key as a page of the shell's own origin holds it, read off one of its calls: what
// a page would have to leak for another origin to try it.
std::string leak_key(AppHandle app) {
    const auto key = settle(app, "main",
                            "(() => { const original = window.fetch; let key = null;"
                            "window.fetch = function (url, init) { key = init.headers['Vonu-Invoke-Key']; "
                            "return original.apply(this, arguments); };"
                            "return window.__VONU_IPC__.invoke('plugin:os|platform', {})"
                            ".then(() => { window.fetch = original; return key; }); })()");
    return key.is_object() && key["ok"].is_string() ? key["ok"].get<std::string>() : "";
}

std::string headers(const std::string& key, const std::string& type = "application/json") {
    return "{'Content-Type': '" + type + "'" + (key.empty() ? "" : ", 'Vonu-Invoke-Key': '" + key + "'") +
           "}";
}

// `count` calls at once, half of them refused; the answers counted by their text.
json flood(AppHandle app, int count) {
    return settle(app, "main",
                  "Promise.all(Array.from({length: " + std::to_string(count) +
                      "}, (_, i) => window.__VONU_IPC__.invoke(i % 2 ? 'plugin:os|platform' : "
                      "'no_such_command', {}).then(v => v, e => e))).then(r => { const c = {}; "
                      "r.forEach(x => c[x] = (c[x] || 0) + 1); return c; })",
                  180s);
}

TEST(FaultBridge, AbusiveCallsAreRefusedMemoryStaysBoundedAndTheAppKeepsServing) {
    const auto dir = fault::make_temp_dir("fault-bridge");
    fault::FaultServer remote(dir, "remote", false);
    vonu::test::run_real_app([&](AppHandle app) {
        const std::string key = leak_key(app);
        ASSERT_GE(key.size(), 16U) << "no key was read off the page's call";

        const std::string platform = "plugin%3Aos%7Cplatform";
        const std::vector<std::pair<std::string, std::string>> raw_cases = {
            {raw_call(platform, "{method: 'POST', headers: " + headers("") + ", body: '{}'}"),
             "403 \"the call carries no valid invoke key\""},
            {raw_call(platform, "{method: 'POST', headers: " + headers(key + "x") + ", body: '{}'}"),
             "403 \"the call carries no valid invoke key\""},
            {raw_call(platform, "{method: 'POST', headers: " + headers(key.substr(1)) + ", body: '{}'}"),
             "403 \"the call carries no valid invoke key\""},
            {raw_call(platform, "{method: 'POST', headers: " + headers(key) + ", body: '{\"a\": '}"),
             "400 \"the call's arguments are not valid JSON\""},
            {raw_call(platform, "{method: 'POST', headers: " + headers(key) + ", body: '\\u0000\\uffff'}"),
             "400 \"the call's arguments are not valid JSON\""},
            {raw_call(platform, "{method: 'GET', headers: " + headers(key) + "}"),
             "405 \"page-to-shell calls must be POST requests\""},
            {raw_call("%zz", "{method: 'POST', headers: " + headers(key) + ", body: '{}'}"),
             "400 \"the call names no command\""},
            {raw_call(platform, "{method: 'POST', headers: " + headers(key) + ", body: '{}'}"),
             "200 \"linux\""},
        };
        for (const auto& [call, expected] : raw_cases) {
            EXPECT_EQ(settle(app, "main", call), ok(expected)) << call;
        }
        const std::vector<std::pair<std::string, std::string>> invoke_cases = {
            {"no_such_command", "command no_such_command not found"},
            {"plugin:no-such-plugin|x", "Command plugin:no-such-plugin|x not allowed by ACL"},
            {"plugin:os|no_such_command", "Command plugin:os|no_such_command not allowed by ACL"},
        };
        for (const auto& [command, expected] : invoke_cases) {
            EXPECT_EQ(settle(app, "main", "window.__VONU_IPC__.invoke('" + command + "', {})"),
                      json({{"err", expected}}))
                << command;
        }

        // The same call from a window and from a frame of another origin, with the leaked key.
        const std::string other = "http://127.0.0.1:" + std::to_string(remote.port());
        const std::string framed = "http://localhost:" + std::to_string(remote.port());
        const std::string answer_in_page =
            "fetch('ipc://localhost/" + platform + "', {method: 'POST', headers: " + headers(key) +
            ", body: '{}'}).then(r => r.text().then(t => r.status + ' ' + t), e => 'no answer: ' + e)";
        remote.set_routes({{"/top.html",
                            {{"type", "text/html"},
                             {"body", "<p>top</p><iframe src='" + framed +
                                          "/frame.html'></iframe><script>window.addEventListener('message', "
                                          "e => { window.__frame = e.data; });</script>"}}},
                           {"/frame.html",
                            {{"type", "text/html"},
                             {"body", "<script>window.addEventListener('message', e => (" + answer_in_page +
                                          ").then(t => parent.postMessage(t, '*')));</script>"}}}});
        ASSERT_TRUE(app.create_window(vonu::shell::WindowConfig{
            .label = "remote", .url = other + "/top.html", .title = "Remote"}));
        ASSERT_TRUE(eventually([&] {
            return eval(app, "remote", "document.readyState === 'complete' && !!frames[0]") == "true";
        }));
        const std::string refused = "400 \"Command plugin:os|platform not allowed by ACL\"";
        EXPECT_EQ(settle(app, "remote", answer_in_page), ok(refused)) << "a window of another origin";
        eval(app, "remote", "(frames[0].postMessage('go', '*'), 0)");
        std::string from_frame;
        EXPECT_TRUE(eventually([&] {
            from_frame = eval(app, "remote", "window.__frame || ''");
            return from_frame.size() > 2;
        })) << "the frame got no answer";
        EXPECT_EQ(from_frame, json(refused).dump()) << "a frame of another origin";

        // A flood; the shell's memory must come back to where it was.
        EXPECT_EQ(flood(app, 1000), ok({{"linux", 500}, {"command no_such_command not found", 500}}));
        const long warm = fault::resident_kib();
        EXPECT_EQ(flood(app, 10000), ok({{"linux", 5000}, {"command no_such_command not found", 5000}}));
        EXPECT_EQ(flood(app, 10000), ok({{"linux", 5000}, {"command no_such_command not found", 5000}}));
        const long after = fault::resident_kib();
        std::cout << "resident KiB after warming up " << warm << ", after 20,000 calls " << after << "\n";
        EXPECT_LT(after - warm, 64 * 1024) << "KiB more after 20,000 calls";

        EXPECT_EQ(vonu::test::page_call(app, "main", "plugin:os|platform", "{}"), ok("linux"));
    });
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

TEST(FaultBridge, OversizedBodiesAreRefusedAndTheAppKeepsServing) {
    vonu::test::run_real_app([&](AppHandle app) {
        const json too_large = {{"err", "the call's arguments are too large"}};
        const long before = fault::resident_kib();
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(settle(app, "main",
                             "window.__VONU_IPC__.invoke('plugin:os|platform', new Uint8Array(64 << 20))"),
                      too_large);
            EXPECT_EQ(settle(app, "main",
                             "window.__VONU_IPC__.invoke('plugin:os|platform', {a: 'x'.repeat(64 << 20)})"),
                      too_large);
        }
        const long after = fault::resident_kib();
        std::cout << "resident KiB before " << before << ", after six 64 MiB calls " << after << "\n";
        EXPECT_LT(after - before, 96 * 1024) << "KiB more after six oversized calls";
        EXPECT_EQ(vonu::test::page_call(app, "main", "plugin:os|platform", "{}"), ok("linux"));
    });
}

// Values nested far deeper than any page needs (200 KB of brackets) are refused before the shell
// parses them, whichever command they are sent to; the limit counts the arguments object itself.
// The page's JSON.stringify gives up long before such depths, so the text goes as the call's bytes
// with the JSON content type, as any page may send it.
TEST(FaultBridge, DeeplyNestedArgumentsAreRefusedAndTheAppKeepsServing) {
    vonu::test::run_real_app([&](AppHandle app) {
        const json too_deep = {{"err", "the call's arguments nest deeper than 128 levels"}};
        eval(app, "main",
             "(window.__nest = (n, open, close, inner) => open.repeat(n) + inner + close.repeat(n),"
             " window.__send = (command, text) => window.__VONU_IPC__.invoke(command, new TextEncoder().encode(text),"
             " {headers: {'Content-Type': 'application/json'}}), 0)");
        const auto loaded = settle(app, "main", "window.__VONU_IPC__.invoke('plugin:store|load', {path: 'deep.json'})");
        ASSERT_TRUE(loaded.contains("ok") && loaded["ok"].is_number()) << loaded;
        const std::string rid = loaded["ok"].dump();
        const std::string arrays = "__nest(100000, '[', ']', '')";
        const std::string objects = "__nest(100000, '{\"a\":', '}', '1')";
        // The command, and the text of its arguments as a script expression.
        const std::vector<std::tuple<std::string, std::string, json>> cases = {
            {"plugin:event|emit", "'{\"event\":\"deep\",\"payload\":' + " + arrays + " + '}'", too_deep},
            {"plugin:event|emit", "'{\"event\":\"deep\",\"payload\":' + " + objects + " + '}'", too_deep},
            {"plugin:store|set", "'{\"rid\":" + rid + ",\"key\":\"k\",\"value\":' + " + arrays + " + '}'", too_deep},
            {"plugin:menu|new", "'{\"options\":{\"items\":[' + " + objects + " + ']}}'", too_deep},
            {"toggle_popout_chat", "'{\"agentId\":' + " + arrays + " + '}'", too_deep},
            // Just over and just at the limit, and brackets inside a string, which do not nest.
            {"plugin:event|emit", "'{\"event\":\"deep\",\"payload\":' + __nest(128, '[', ']', '') + '}'", too_deep},
            {"plugin:event|emit", "'{\"event\":\"deep\",\"payload\":' + __nest(127, '[', ']', '') + '}'", ok(nullptr)},
            {"plugin:store|set",
             "'{\"rid\":" + rid + ",\"key\":\"k\",\"value\":\"' + '[{\\\\\\\"'.repeat(50000) + '\"}'", ok(nullptr)},
        };
        for (const auto& [command, text, expected] : cases) {
            EXPECT_EQ(settle(app, "main", "__send('" + command + "', " + text + ")"), expected) << command << " " << text;
        }
        EXPECT_EQ(vonu::test::page_call(app, "main", "plugin:os|platform", "{}"), ok("linux"));
    });
}

// --- pages of a development server -----------------------------------------------------------

// A page of the development server: it listens to "tick" as soon as it can and keeps every
// message its callback gets.
constexpr const char* dev_page =
    "<!doctype html><title>dev</title><script>window.__got = [];"
    "window.__listening = (function () { var b = window.__VONU_IPC__; if (!b) return;"
    "  var id = b.registerCallback(function (m) { window.__got.push(m); });"
    "  b.invoke('plugin:event|listen', {event: 'tick', handler: id}).then(function (eventId) {"
    "    window.__eventId = eventId; }); })();</script><p>dev</p>";

// The product's context with the development server at `port`; `load_from_it` says whether the
// build loads its pages from there.
vonu::test::RealAppOptions dev_server_options(int port, bool load_from_it) {
    vonu::test::RealAppOptions options;
    options.context = [port, load_from_it] {
        auto context = vonu::config::build_app_context(vonu::shell::assets::embedded_asset_table());
        context.config.frontend.dev_url = "http://127.0.0.1:" + std::to_string(port) + "/";
        context.config.frontend.use_dev_server = load_from_it;
        return context;
    };
    return options;
}

bool document_loaded(AppHandle app, const std::string& label) {
    return eval(app, label, "document.readyState === 'complete' && document.title === 'dev'") == "true";
}

// What a page of another origin gets from the bridge: the bridge itself, and a call with the key
// leaked from the app's own page.
void expect_no_bridge(AppHandle app, const std::string& label, const std::string& key) {
    EXPECT_EQ(eval(app, label, "typeof window.__VONU_IPC__"), "\"undefined\"") << label;
    EXPECT_EQ(settle(app, label,
                     raw_call("plugin%3Aos%7Cplatform",
                              "{method: 'POST', headers: " + headers(key) + ", body: '{}'}")),
              ok("400 \"Command plugin:os|platform not allowed by ACL\""))
        << label;
}

// A build that loads its pages from the development server gives them the bridge, and they call
// as the app's own; pages of any other origin (another host name or port) get nothing.
TEST(FaultBridge, DevelopmentServerPagesGetTheBridgeInBuildsThatLoadFromIt) {
    const auto dir = fault::make_temp_dir("fault-dev-server");
    fault::FaultServer dev(dir, "dev", false);
    fault::FaultServer other(dir, "other", false);
    const json routes = {{"/index.html", {{"type", "text/html"}, {"body", dev_page}}}};
    dev.set_routes(routes);
    other.set_routes(routes);
    vonu::test::run_real_app(
        [&](AppHandle app) {
            EXPECT_EQ(eval(app, "main", "location.origin"), json("http://127.0.0.1:" + std::to_string(dev.port())).dump());
            EXPECT_EQ(vonu::test::page_call(app, "main", "plugin:os|platform", "{}"), ok("linux"));
            const std::string key = leak_key(app);
            ASSERT_GE(key.size(), 16U) << "no key was read off the page's call";
            const std::vector<std::pair<std::string, std::string>> others = {
                {"remote-host", "http://localhost:" + std::to_string(dev.port()) + "/index.html"},
                {"remote-port", "http://127.0.0.1:" + std::to_string(other.port()) + "/index.html"},
            };
            for (const auto& [label, url] : others) {
                ASSERT_TRUE(app.create_window(vonu::shell::WindowConfig{.label = label, .url = url, .title = label}));
                ASSERT_TRUE(eventually([&] { return document_loaded(app, label); })) << url;
                expect_no_bridge(app, label, key);
            }
        },
        dev_server_options(dev.port(), true));
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// A build that serves its own pages gives the development server's pages nothing.
TEST(FaultBridge, DevelopmentServerPagesGetNothingInBuildsThatServeTheirOwn) {
    const auto dir = fault::make_temp_dir("fault-dev-server-off");
    fault::FaultServer dev(dir, "dev", false);
    dev.set_routes({{"/index.html", {{"type", "text/html"}, {"body", dev_page}}}});
    vonu::test::run_real_app(
        [&](AppHandle app) {
            EXPECT_EQ(eval(app, "main", "location.origin"), json("vonu-app://localhost").dump());
            const std::string key = leak_key(app);
            ASSERT_GE(key.size(), 16U) << "no key was read off the page's call";
            const std::string url = "http://127.0.0.1:" + std::to_string(dev.port()) + "/index.html";
            ASSERT_TRUE(app.create_window(vonu::shell::WindowConfig{.label = "remote-dev", .url = url, .title = "dev"}));
            ASSERT_TRUE(eventually([&] { return document_loaded(app, "remote-dev"); })) << url;
            expect_no_bridge(app, "remote-dev", key);
        },
        dev_server_options(dev.port(), false));
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// Events sent while the window goes from one page to the next reach only the page that listened:
// the next page, which registered its own callback under the same id, never gets one meant for
// the page before it.
TEST(FaultBridge, EventsForAPageNeverRunInTheNextOne) {
    const auto dir = fault::make_temp_dir("fault-next-document");
    fault::FaultServer dev(dir, "dev", false);
    dev.set_routes({{"/index.html", {{"type", "text/html"}, {"body", dev_page}}}});
    auto options = dev_server_options(dev.port(), true);
    options.ready = [](AppHandle app) { return eval(app, "main", "typeof window.__eventId") == "\"number\""; };
    vonu::test::run_real_app(
        [&](AppHandle app) {
            std::atomic<bool> stop{false};
            std::thread emitter([&] {
                for (int n = 0; !stop; ++n) {
                    (void)app.emit("tick", n);
                    // Pacing, not waiting: a steady stream of events across every navigation.
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
            });
            int stale = 0;
            int own = 0;
            for (int round = 0; round < 25; ++round) {
                const std::string counts = eval(
                    app, "main",
                    "JSON.stringify([__got.filter(m => m.id !== __eventId).length, "
                    "__got.filter(m => m.id === __eventId).length])");
                const auto parsed = json::parse(json::parse(counts).get<std::string>());
                stale += parsed[0].get<int>();
                own += parsed[1].get<int>();
                eval(app, "main", "(window.__old = true, location.reload(), 0)");
                ASSERT_TRUE(eventually([&] {
                    return eval(app, "main", "!window.__old && typeof window.__eventId === 'number'") == "true";
                })) << "round " << round << ": the page did not come back listening";
            }
            stop = true;
            emitter.join();
            EXPECT_EQ(stale, 0) << "events meant for an earlier page ran in the next one";
            EXPECT_GT(own, 0) << "no page got its own events";
        },
        options);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// A crash record of an earlier run, as the fatal-signal handler writes it.
constexpr const char* crash_record =
    "vonu-crash-record 1\nrelease vonu-desktop@0.0.1\nenvironment dev\nsignal 11\ncode 1\naddress 0x10\n"
    "pc 0x0\ntid 77\nthread main\ntime 1700000000 5\nframe 0x1234\nmaps\nend\n";

TEST(FaultStartup, StalledServersDelayNeitherTheStartNorTheEnd) {
    const auto dir = fault::make_temp_dir("fault-startup");
    const std::string host = "updates.localhost";
    fault::make_certificates(dir, host);
    fault::FaultServer updates(dir, "updates", true);
    updates.set_routes({{"/desktop/manifest.json", {{"stall", true}}}});
    fault::SilentListener ingest;

    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    const fs::path records = dir / "cache" / std::string(vonu::settings::identifier);
    fs::create_directories(records);
    fault::write_text(records / "crash-100-earlier.record", crash_record);
    const fs::path install = dir / "app";
    fs::create_directories(install);
    fault::write_text(install / "VERSION", "0.0.1");

    const auto started = std::chrono::steady_clock::now();
    [[maybe_unused]] auto guard = vonu::app::init_crash_reporting(
        "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(ingest.port()) + "/42");
    auto builder = vonu::app::make_builder();
    vonu::updater::UpdaterEnv env{.current_version = "0.0.1", .target = "linux", .arch = "x86_64"};
    env.install_dir = install;
    env.ca_file = dir / "ca.pem";
    ASSERT_TRUE(builder.add_plugin(vonu::shell::plugins::make_updater_plugin({.env = env})));
    auto context = vonu::app::create_context_on_thread(
        [] { return vonu::config::build_app_context(vonu::shell::assets::embedded_asset_table()); });
    context.config.plugins["updater"]["endpoints"] = {"https://" + host + ":" +
                                                      std::to_string(updates.port()) +
                                                      "/desktop/manifest.json?v={{current_version}}"};
    auto built = builder.build(std::move(context), vonu::shell::gtk::make_backend());
    ASSERT_TRUE(built) << built.error().message;
    auto handle = built->handle();

    std::atomic<bool> returned{false};
    std::chrono::steady_clock::time_point exit_requested;
    std::thread checker([&] {
        // Fixed, generous bound: it only catches a start that waits for a server.
        const bool ready = eventually([&] { return vonu::test::page_ready(handle); }, 60s);
        EXPECT_TRUE(ready) << "the page never became ready";
        EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
        EXPECT_TRUE(eventually([&] { return !updates.requests().empty(); }, 60s))
            << "the update check never reached the server";
        EXPECT_EQ(vonu::test::page_call(handle, "main", "plugin:os|platform", "{}"), ok("linux"))
            << "the app serves while the update check waits";
        exit_requested = std::chrono::steady_clock::now();
        handle.exit(0);
        // A program that cannot end would hang the test; end it loudly instead.
        if (!eventually([&] { return returned.load(); }, 120s)) {
            std::fprintf(stderr, "FAILED: the program did not end within 120 s of the exit request\n");
            std::_Exit(1);
        }
    });
    EXPECT_EQ(built->run(vonu::app::handle_run_event), 0);
    returned = true;
    checker.join();
    // Well inside the crash transport's 30 s request limit, and the update server never answers.
    EXPECT_LT(std::chrono::steady_clock::now() - exit_requested, 25s) << "the end waited for the server";
    EXPECT_EQ(fault::read_text(install / "VERSION"), "0.0.1");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "app"), fs::directory_iterator{}), 1);
    EXPECT_TRUE(fs::exists(records / "crash-100-earlier.record")) << "the undelivered crash was dropped";
}

// --- twenty starts at once -------------------------------------------------------------------

struct Start {
    pid_t pid = -1;
    fs::path log;
};

Start start_probe(const std::string& link, const fs::path& links_file, const fs::path& log) {
    std::string program = VONU_FAULT_INSTANCE_PROBE;
    std::string argument = link;
    char* argv[] = {program.data(), argument.data(), nullptr};
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        env_text.emplace_back(*e);
    }
    env_text.push_back("VONU_FAULT_LINKS=" + links_file.string());
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    Start start{.pid = -1, .log = log};
    if (posix_spawn(&start.pid, argv[0], &actions, nullptr, argv, envp.data()) != 0) {
        start.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return start;
}

std::optional<pid_t> bus_owner() {
    const std::string command =
        "gdbus call --session --dest org.freedesktop.DBus --object-path "
        "/org/freedesktop/DBus --method org.freedesktop.DBus.GetConnectionUnixProcessID " +
        std::string(vonu::settings::identifier) + " 2>/dev/null";
    const auto out = command_output(command);
    const auto at = out.find("uint32 ");
    return at == std::string::npos ? std::nullopt : std::optional<pid_t>(std::stol(out.substr(at + 7)));
}

std::multiset<std::string> lines_of(const fs::path& file) {
    std::multiset<std::string> lines;
    std::istringstream in(fault::read_text(file));
    for (std::string line; std::getline(in, line);) {
        lines.insert(line);
    }
    return lines;
}

TEST(FaultSingleInstance, TwentyStartsAtOnceLeaveOneInstanceThatGetsEveryLink) {
    const auto dir = fault::make_temp_dir("fault-instance");
    const fs::path links = dir / "links.txt";
    std::vector<Start> starts;
    std::multiset<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        const std::string link = "vonu://chat/c" + std::to_string(i) + "?sessionId=s" + std::to_string(i);
        expected.insert(link);
        starts.push_back(start_probe(link, links, dir / ("start-" + std::to_string(i) + ".log")));
        ASSERT_GT(starts.back().pid, 0);
    }
    // All but one hand over and end with 0; the one left is the bus name's owner.
    std::map<pid_t, fs::path> alive;
    for (const auto& start : starts) {
        alive.emplace(start.pid, start.log);
    }
    const auto reap = [&] {
        for (auto it = alive.begin(); it != alive.end();) {
            int status = 0;
            if (waitpid(it->first, &status, WNOHANG) != it->first) {
                ++it;
                continue;
            }
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << fault::read_text(it->second);
            it = alive.erase(it);
        }
        return alive.size() <= 1;
    };
    EXPECT_TRUE(eventually(reap, 180s)) << alive.size() << " starts still running";
    std::vector<pid_t> running;
    for (const auto& [pid, log] : alive) {
        running.push_back(pid);
    }
    ASSERT_EQ(running.size(), 1U) << "instances left running";
    EXPECT_TRUE(eventually([&] { return bus_owner() == std::optional<pid_t>(running[0]); }))
        << "the bus name's owner is not the start left running";
    EXPECT_TRUE(eventually([&] { return lines_of(links) == expected; })) << "links received:\n"
                                                                         << fault::read_text(links);
    // The one left keeps running: it has served every link, and has not ended since.
    reap();
    ASSERT_EQ(alive.size(), 1U) << "the instance that got the links ended";

    // Killed without a chance to clean up, it must not block the next start.
    kill(running[0], SIGKILL);
    waitpid(running[0], nullptr, 0);
    // The next start comes once the bus has noticed that the killed one is gone, as a user's would.
    ASSERT_TRUE(eventually([] { return !bus_owner().has_value(); }))
        << "the bus still names the killed instance as the owner";
    fs::remove(links);
    const auto next = start_probe("vonu://chat/after-kill", links, dir / "after-kill.log");
    ASSERT_GT(next.pid, 0);
    EXPECT_TRUE(eventually([&] { return bus_owner() == std::optional<pid_t>(next.pid); }, 60s))
        << fault::read_text(next.log);
    EXPECT_TRUE(
        eventually([&] { return lines_of(links) == std::multiset<std::string>{"vonu://chat/after-kill"}; }));
    kill(next.pid, SIGKILL);
    waitpid(next.pid, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// Second starts with arguments that are not UTF-8 (or are odd in other ways) hand them over and
// end; the running instance gets the links with U+FFFD for each bad sequence and keeps running.
TEST(FaultSingleInstance, HostileArgumentsOfASecondStartLeaveTheFirstRunning) {
    const auto dir = fault::make_temp_dir("fault-hostile-start");
    const fs::path links = dir / "links.txt";
    const auto first = start_probe("vonu://chat/first", links, dir / "first.log");
    ASSERT_GT(first.pid, 0);
    const auto first_alive = [&] { return waitpid(first.pid, nullptr, WNOHANG) == 0; };
    ASSERT_TRUE(eventually([&] { return bus_owner() == std::optional<pid_t>(first.pid); }, 120s))
        << fault::read_text(first.log);
    ASSERT_TRUE(eventually([&] { return lines_of(links).contains("vonu://chat/first"); }, 60s));

    const std::string fffd = "\xEF\xBF\xBD";
    // The argument, and the link the running instance should receive (empty: none).
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"vonu://agent/x\xff\xfe", "vonu://agent/x" + fffd + fffd},
        {"vonu://agent/\xc0\xaf", "vonu://agent/" + fffd + fffd},                  // overlong "/"
        {"vonu://chat/\xed\xa0\x80?sessionId=s", "vonu://chat/" + fffd + fffd + fffd + "?sessionId=s"},
        {"vonu://agent/\xf4\x90\x80\x80", "vonu://agent/" + fffd + fffd + fffd + fffd},  // past U+10FFFF
        {"vonu://agent/cut\xe2\x82", "vonu://agent/cut" + fffd},
        {"vonu://agent/\"</script><script>x()</script>\\u2028", "vonu://agent/\"</script><script>x()</script>\\u2028"},
        {"\xff\xfe not a link", ""},
        {"VONU://agent/\xff", ""},
    };
    std::multiset<std::string> expected = {"vonu://chat/first"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [argument, link] = cases[i];
        const auto second = start_probe(argument, links, dir / ("second-" + std::to_string(i) + ".log"));
        ASSERT_GT(second.pid, 0);
        int status = 0;
        EXPECT_TRUE(eventually([&] { return waitpid(second.pid, &status, WNOHANG) == second.pid; }, 60s))
            << "case " << i << ": the second start did not end";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "case " << i << ": "
                                                                   << fault::read_text(second.log);
        if (!link.empty()) {
            expected.insert(link);
        }
        EXPECT_TRUE(eventually([&] { return lines_of(links) == expected || !first_alive(); }, 60s))
            << "case " << i << ": links received:\n"
            << fault::read_text(links);
        ASSERT_TRUE(first_alive()) << "case " << i << " ended the running instance:\n"
                                   << fault::read_text(first.log);
    }
    // Still the one instance, and it still takes links.
    const auto last = start_probe("vonu://chat/last", links, dir / "last.log");
    ASSERT_GT(last.pid, 0);
    expected.insert("vonu://chat/last");
    EXPECT_TRUE(eventually([&] { return lines_of(links) == expected; }, 60s)) << fault::read_text(links);
    EXPECT_TRUE(first_alive());
    EXPECT_EQ(bus_owner(), std::optional<pid_t>(first.pid));
    EXPECT_EQ(fault::read_text(first.log).find("panicked"), std::string::npos) << fault::read_text(first.log);
    waitpid(last.pid, nullptr, 0);
    kill(first.pid, SIGKILL);
    waitpid(first.pid, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

} // namespace

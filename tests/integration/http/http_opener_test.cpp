// The "http" and "opener" plugins called from a real page: an HTTPS fetch to a local TLS server,
// refused URLs, and links handed to a harmless test handler in place of the desktop's own.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "exit_handling.hpp"
#include "startup.hpp"
#include "vonu/build_settings.hpp"
#include "vonu/config/context.hpp"
#include "vonu/shell/assets/embedded.hpp"
#include "vonu/shell/gtk/backend.hpp"
#include "vonu/shell/plugins/http_opener.hpp"
#include "support/real_app.hpp"

namespace {

using namespace std::chrono_literals;
using vonu::test::eval;
using vonu::test::eventually;
using nlohmann::json;
using vonu::shell::AppHandle;
namespace fs = std::filesystem;

// Runs an async function body in a window's page and returns {"ok": value} or {"err": reason}.
json page_run(AppHandle app, const std::string& label, const std::string& body) {
    // Static so every call, across windows and apps in the process, gets its own result key: r1,
    // r2 and so on.
    static std::atomic<int> counter = 0;
    const auto name = "r" + std::to_string(++counter);
    // The comma expression ends with 0, so eval returns at once while the async body runs. Its
    // outcome lands in window.__result under the key, with undefined becoming null and a
    // non-string error becoming its String() text.
    eval(app, label, "(window.__result = window.__result || {}, (async () => {" + body +
                  "})().then(v => window.__result['" + name +
                  "'] = {ok: v === undefined ? null : v}, e => window.__result['" + name +
                  "'] = {err: typeof e === 'string' ? e : String(e)}), 0)");
    std::string value;
    // Polls for up to 120 s: JSON.stringify(null) is the text null, which eval hands back quoted,
    // so the quoted null means no result yet and "<failed>" means that eval itself failed.
    const bool done = eventually(
        [&] {
            value = eval(app, label, "JSON.stringify((window.__result || {})['" + name + "'] || null)");
            return value != "\"null\"" && value != "<failed>";
        },
        120s);
    // After 120 s with no result the answer is {"err": "<no answer>"}, which matches no expected
    // value, so the check comparing it fails.
    if (!done) {
        return json{{"err", "<no answer>"}};
    }
    // Parsing never throws; bad text gives a discarded value. When eval's answer is the JSON text
    // quoted once more, the first parse yields a string and the second the object, e.g.
    // {"ok":200}.
    auto outer = json::parse(value, nullptr, false);
    return outer.is_string() ? json::parse(outer.get<std::string>(), nullptr, false) : outer;
}

// The main window's page, which is the one run_app waits for.
json page_run(AppHandle app, const std::string& body) {
    return page_run(app, "main", body);
}

// One page call with JSON arguments written as JavaScript.
json page_invoke(AppHandle app, const std::string& command, const std::string& args) {
    // The command becomes a JSON string literal, which is valid JavaScript; args is spliced in as
    // JavaScript source, e.g. "{rid: 5}".
    return page_run(app,
                    "return await window.__VONU_IPC__.invoke(" + json(command).dump() + ", " + args + ");");
}

// A page helper: every byte of a response body, read to its end.
const std::string read_body_js = R"js(
    const readBody = async rid => {
        const body = [];
        for (;;) {
            const bytes = new Uint8Array(await window.__VONU_IPC__.invoke('plugin:http|fetch_read_body', {rid}));
            if (bytes.length === 0) return body;
            body.push(...bytes);
        }
    };
)js";

// The shape page_run gives a rejected call, so whole answers can be compared.
json rejected(const std::string& text) {
    return json{{"err", text}};
}

// A missing file gives the empty string, which TearDown and the opener checks rely on before the
// server or handler has written anything.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parent directories are made first; the stream is a temporary, flushed and closed at the end of
// the statement.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// mkdtemp fills in the XXXXXX in place, so it needs the writable buffer of pattern; each call
// gives a new directory under the system temp path.
fs::path make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "vonu-http-test-XXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    if (made == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return fs::path(made);
}

// adjust runs on the builder before build, which is where plugins are added. The app then runs its
// loop on this thread while a second thread waits for the page and its IPC object, runs checks and
// then calls exit(0) in every case, so run returns even when checks fail or the page never loads.
void run_app(const std::function<void(vonu::shell::Builder&)>& adjust,
             const std::function<void(AppHandle)>& checks) {
    auto builder = vonu::app::make_builder();
    adjust(builder);
    auto context = vonu::app::create_context_on_thread(
        [] { return vonu::config::build_app_context(vonu::shell::assets::embedded_asset_table()); });
    auto app = builder.build(std::move(context), vonu::shell::gtk::make_backend());
    // An ASSERT here returns from run_app before any thread is started.
    ASSERT_TRUE(app) << app.error().message;
    auto handle = app->handle();
    std::thread checker([&] {
        if (eventually([&] {
                return eval(handle, "document.readyState === 'complete' && !!window.__VONU_IPC__") == "true";
            })) {
            checks(handle);
        } else {
            ADD_FAILURE() << "the main page never became ready";
        }
        handle.exit(0);
    });
    EXPECT_EQ(app->run(vonu::app::handle_run_event), 0);
    // Joined after run returns; checks and what its lambdas capture by reference stay valid until
    // then.
    checker.join();
}

// --- http ----------------------------------------------------------------------------------

const std::string domain(vonu::settings::product_domain);
// The one host the plugin's scope admits. refused_hosts holds the bare domain and "evil" glued to
// it with no dot, a name that only ends with the domain's text.
const std::string admitted_host = "api." + domain;
// Hosts the scope refuses; the server holds certificates for them too, so that a request that
// wrongly went out would be answered and logged.
const std::vector<std::string> refused_hosts = {domain, "evil" + domain};

// Each test starts its own TLS test server over a fresh directory. Judging by the files read here,
// the server writes port, plain_port, pid and requests.log there, and TearDown stops it with
// SIGTERM.
class HttpIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = make_temp_dir();
        std::string command =
            "python3 " + std::string(VONU_TLS_TEST_SERVER) + " " + m_dir.string() + " " + admitted_host;
        for (const auto& host : refused_hosts) {
            command += " " + host;
        }
        // The trailing & backgrounds the server, so system returns once the shell has started it;
        // its output goes to server.out, which is shown if no port file appears.
        command += " >" + (m_dir / "server.out").string() + " 2>&1 &";
        ASSERT_EQ(std::system(command.c_str()), 0);
        ASSERT_TRUE(eventually([&] { return fs::exists(m_dir / "port"); }))
            << read_file(m_dir / "server.out");
        // plain_port is read as soon as port exists, so the server must have written it by then.
        m_port = read_file(m_dir / "port");
        m_plain_port = read_file(m_dir / "plain_port");
    }

    void TearDown() override {
        // With no pid file, atoi sees the empty text and gives 0, so nothing is killed.
        const auto pid = std::atoi(read_file(m_dir / "pid").c_str());
        if (pid > 0) {
            kill(static_cast<pid_t>(pid), SIGTERM);
        }
        std::error_code ignored;
        // Removal errors are ignored, so TearDown does not throw after a failed test.
        fs::remove_all(m_dir, ignored);
    }

    vonu::shell::plugins::HttpOptions options() const {
        vonu::shell::plugins::HttpOptions result;
        result.ca_file = (m_dir / "ca.pem").string();
        for (const auto& host : refused_hosts) {
            result.connect_to.push_back(host + ":443:127.0.0.1:" + m_port);
        }
        result.connect_to.push_back(admitted_host + ":443:127.0.0.1:" + m_port);
        // Plain HTTP to the admitted host would reach the plain listener, which logs it.
        result.connect_to.push_back(admitted_host + ":80:127.0.0.1:" + m_plain_port);
        return result;
    }

    // The default options; the overload below takes changed ones, such as shorter time-outs.
    void run(const std::function<void(AppHandle)>& checks) { run(options(), checks); }

    // http_options is captured by reference and used during build inside run_app, while it is
    // still in scope.
    void run(vonu::shell::plugins::HttpOptions http_options, const std::function<void(AppHandle)>& checks) {
        run_app(
            [&](vonu::shell::Builder& builder) {
                // A failed ASSERT only leaves this lambda; run_app then builds and runs the app
                // without the plugin, and the checks fail on their own.
                auto added = builder.add_plugin(vonu::shell::plugins::make_http_plugin(http_options));
                ASSERT_TRUE(added) << added.error().message;
            },
            checks);
    }

    // The server's log of requests that reached it, one line per request as method, path and host.
    std::string requests() const { return read_file(m_dir / "requests.log"); }

    // From a window's page: a request to /small that is never sent, and one to /endless that is
    // sent but whose body is never read. {"ok": {unsent: request id, unread: response id}}.
    json leave_two_requests(AppHandle app, const std::string& label) const {
        // Only fetch_send reaches the server, so requests.log gets GET /endless and never /small,
        // which the tests check with logged.
        return page_run(app, label, R"js(
            const ipc = window.__VONU_IPC__;
            const config = url => ({clientConfig: {method: 'GET', url}});
            const unsent = await ipc.invoke('plugin:http|fetch', config()js" +
                                        json("https://" + admitted_host + "/small").dump() + R"js());
            const rid = await ipc.invoke('plugin:http|fetch', config()js" +
                                        json("https://" + admitted_host + "/endless").dump() + R"js());
            const head = await ipc.invoke('plugin:http|fetch_send', {rid});
            return {unsent, unread: head.rid};
        )js");
    }

    // Lines of the request log that hold `text`.
    int logged(const std::string& text) const {
        // Counts lines, not occurrences: e.g. logged("/redirect") is 20 after 5 statuses times 4
        // targets.
        std::istringstream lines(requests());
        int count = 0;
        for (std::string line; std::getline(lines, line);) {
            count += line.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    fs::path m_dir;
    std::string m_port;
    std::string m_plain_port;
};

// All requests the plugin holds, or those of one window's page.
std::size_t open_requests(AppHandle app, const std::string& window = {}) {
    // No http plugin gives 0; an empty window label asks for the requests of all windows.
    auto* plugin = app.plugin("http");
    return plugin != nullptr ? vonu::shell::plugins::open_http_requests(*plugin, window) : 0;
}

std::size_t open_descriptors() {
    // The directory iterator holds a descriptor of its own while counting, the same in every
    // count, so differences between counts are unaffected.
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A desktop whose only handler for web and mail links and folders appends what it is given to
// `marker`, so no real browser or file manager is ever started.
void install_test_url_handler(const fs::path& dir, const fs::path& marker) {
    // The script appends its first argument, one per line, to marker; owner_all makes it
    // executable.
    const auto handler = dir / "handler.sh";
    write_file(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + marker.string() + "'\n");
    fs::permissions(handler, fs::perms::owner_all);
    // The desktop entry passes the link as %u and claims http, https, mailto and folders;
    // mimeapps.list makes it the default for each.
    write_file(dir / "data/applications/vonu-test-handler.desktop",
               "[Desktop Entry]\nType=Application\nName=Test Handler\nExec=" + handler.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;inode/"
                   "directory;\nNoDisplay=true\n");
    write_file(dir / "config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=vonu-test-handler.desktop\n"
               "x-scheme-handler/https=vonu-test-handler.desktop\n"
               "x-scheme-handler/mailto=vonu-test-handler.desktop\n"
               "inode/directory=vonu-test-handler.desktop\n");
    // Set for the whole process, so the opener's application lookups from now on find these files.
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
}

TEST_F(HttpIntegration, AdmittedHttpsFetchStreamsItsBodyInChunks) {
    run([&](AppHandle app) {
        const auto url = "https://" + admitted_host + "/stream";
        // The /stream body is expected to be 256000 bytes where byte n is n % 251, e.g. byte 300
        // is 49, so a lost, repeated or reordered chunk sets mismatch to the first bad offset. A
        // read after the end must fail, and fetch_send gives a response id apart from the request
        // id.
        auto streamed = page_run(app, R"js(
            const ipc = window.__VONU_IPC__;
            const rid = await ipc.invoke('plugin:http|fetch', {clientConfig: {method: 'GET', url: )js" +
                                          json(url).dump() + R"js(,
                headers: [['X-Test', 'hello']], data: null}});
            const head = await ipc.invoke('plugin:http|fetch_send', {rid});
            let chunks = 0, total = 0, mismatch = -1;
            for (;;) {
                const bytes = new Uint8Array(await ipc.invoke('plugin:http|fetch_read_body', {rid: head.rid}));
                if (bytes.length === 0) break;
                for (let i = 0; i < bytes.length; i++) {
                    if (mismatch < 0 && bytes[i] !== (total + i) % 251) mismatch = total + i;
                }
                chunks += 1;
                total += bytes.length;
            }
            let after;
            try { await ipc.invoke('plugin:http|fetch_read_body', {rid: head.rid}); after = 'resolved'; }
            catch (e) { after = e; }
            const echo = head.headers.find(([name]) => name.toLowerCase() === 'x-test-echo');
            return {status: head.status, statusText: head.statusText, url: head.url, echo: echo && echo[1],
                    type: typeof rid, chunks, total, mismatch, after, ridDiffers: head.rid !== rid,
                    releasedRid: head.rid};
        )js");
        ASSERT_TRUE(streamed.contains("ok")) << streamed.dump();
        const auto& result = streamed["ok"];
        EXPECT_EQ(result["status"], 200);
        EXPECT_EQ(result["statusText"], "OK");
        EXPECT_EQ(result["url"], url);
        EXPECT_EQ(result["echo"], "hello");
        EXPECT_EQ(result["type"], "number");
        EXPECT_EQ(result["total"], 256000);
        EXPECT_EQ(result["mismatch"], -1);
        // At least two chunks shows the body came in several reads rather than one.
        EXPECT_GE(result["chunks"].get<int>(), 2);
        EXPECT_TRUE(result["ridDiffers"].get<bool>());
        // The empty read that ended the body released the id, so reading again names it as
        // unknown.
        EXPECT_EQ(result["after"], "unknown response id " + std::to_string(result["releasedRid"].get<int>()));

        // A body sent as bytes and as text; the answer's head before the body.
        auto posted = page_run(app, read_body_js + R"js(
            const ipc = window.__VONU_IPC__;
            const results = [];
            for (const data of [[0, 1, 2, 255], 'häll\u00f6']) {
                const rid = await ipc.invoke('plugin:http|fetch', {clientConfig: {method: 'POST', url: )js" +
                                        json("https://" + admitted_host + "/echo").dump() + R"js(,
                    headers: [['Content-Type', 'application/x-test'], ['X-Test', 'posted']], data}});
                const head = await ipc.invoke('plugin:http|fetch_send', {rid});
                const parts = await readBody(head.rid);
                results.push({status: head.status, statusText: head.statusText, body: parts});
            }
            return results;
        )js");
        ASSERT_TRUE(posted.contains("ok")) << posted.dump();
        EXPECT_EQ(posted["ok"][0]["status"], 201);
        EXPECT_EQ(posted["ok"][0]["statusText"], "Created");
        EXPECT_EQ(posted["ok"][0]["body"], json({0, 1, 2, 255}));
        EXPECT_EQ(posted["ok"][1]["body"], json({0x68, 0xc3, 0xa4, 0x6c, 0x6c, 0xc3, 0xb6}));

        // Stopping a body half-way and stopping a request before it is sent.
        auto cancelled = page_run(app, R"js(
            const ipc = window.__VONU_IPC__;
            const config = {clientConfig: {method: 'GET', url: )js" +
                                           json(url).dump() + R"js(, headers: []}};
            const rid = await ipc.invoke('plugin:http|fetch', config);
            const head = await ipc.invoke('plugin:http|fetch_send', {rid});
            const first = (await ipc.invoke('plugin:http|fetch_read_body', {rid: head.rid})).byteLength;
            const stopped = await ipc.invoke('plugin:http|fetch_cancel_body', {rid: head.rid});
            const errors = [];
            for (const [command, id] of [['fetch_read_body', head.rid], ['fetch_send', rid],
                                         ['fetch_cancel', 987654]]) {
                try { await ipc.invoke('plugin:http|' + command, {rid: id}); errors.push('resolved'); }
                catch (e) { errors.push(e); }
            }
            const unsent = await ipc.invoke('plugin:http|fetch', config);
            const dropped = await ipc.invoke('plugin:http|fetch_cancel', {rid: unsent});
            try { await ipc.invoke('plugin:http|fetch_send', {rid: unsent}); errors.push('resolved'); }
            catch (e) { errors.push(e); }
            return {first, stopped, dropped, errors, rid, responseRid: head.rid, unsent};
        )js");
        ASSERT_TRUE(cancelled.contains("ok")) << cancelled.dump();
        const auto& c = cancelled["ok"];
        // One chunk was read before fetch_cancel_body stopped the body; both cancel commands
        // resolve to null.
        EXPECT_GT(c["first"].get<int>(), 0);
        EXPECT_TRUE(c["stopped"].is_null());
        EXPECT_TRUE(c["dropped"].is_null());
        // After the body is cancelled its response id is gone, the request id was used up by
        // fetch_send, 987654 was never issued, and a request cancelled before sending is gone too,
        // so all four calls fail in this order.
        EXPECT_EQ(c["errors"], json({"unknown response id " + std::to_string(c["responseRid"].get<int>()),
                                     "unknown request id " + std::to_string(c["rid"].get<int>()),
                                     "unknown request id 987654",
                                     "unknown request id " + std::to_string(c["unsent"].get<int>())}));
        // The unsent request never reached the server.
        EXPECT_EQ(requests(), "GET /stream " + admitted_host + "\nPOST /echo " + admitted_host +
                                  "\nPOST /echo " + admitted_host + "\nGET /stream " + admitted_host + "\n");
    });
}

TEST_F(HttpIntegration, RefusedUrlsNeverReachTheServer) {
    // Refused: the bare domain, a host that only ends in the domain text, plain http to the
    // admitted host, and a foreign host with the domain in its path. Each is refused by fetch
    // itself, before any send.
    run([&](AppHandle app) {
        const std::vector<std::string> urls = {
            "https://" + domain + "/stream",
            "https://evil" + domain + "/stream",
            "http://" + admitted_host + "/stream",
            "https://example.com/." + domain + "/stream",
        };
        for (const auto& url : urls) {
            auto refused =
                page_invoke(app, "plugin:http|fetch",
                            "{clientConfig: {method: 'GET', url: " + json(url).dump() + ", headers: []}}");
            // The whole answer is compared, so the message must carry the URL exactly as given.
            EXPECT_EQ(refused, rejected("url not allowed on the configured scope: " + url)) << url;
        }
        // The server is up and logs what reaches it: only the admitted request does.
        auto admitted =
            page_run(app, R"js(
            const ipc = window.__VONU_IPC__;
            const rid = await ipc.invoke('plugin:http|fetch', {clientConfig: {method: 'GET', url: )js" +
                              json("https://" + admitted_host + "/stream").dump() + R"js(, headers: []}});
            return (await ipc.invoke('plugin:http|fetch_send', {rid})).status;
        )js");
        EXPECT_EQ(admitted, json({{"ok", 200}}));
        EXPECT_EQ(requests(), "GET /stream " + admitted_host + "\n");
    });
}

// Every redirect target passes the first URL's scope, and https never hands over to plain http:
// a refused target fails the request with the scope's message and is never contacted.
TEST_F(HttpIntegration, RedirectsStayInTheScopeAndOnHttps) {
    // Twenty cases: for each of 301, 302, 303, 307 and 308, one target inside the scope and three
    // outside it, one of them plain http by address to the server's plain listener.
    run([&](AppHandle app) {
        const auto echo = "https://" + admitted_host + "/echo";
        struct Case {
            int status;
            std::string target;
            bool followed;
        };
        std::vector<Case> cases;
        for (int status : {301, 302, 303, 307, 308}) {
            cases.push_back({status, echo, true});
            cases.push_back({status, "https://evil" + domain + "/echo", false});
            cases.push_back({status, "http://" + admitted_host + "/echo", false});
            cases.push_back({status, "http://127.0.0.1:" + m_plain_port + "/echo", false});
        }
        for (const auto& [status, target, followed] : cases) {
            const auto first = "https://" + admitted_host + "/redirect?status=" + std::to_string(status) +
                               "&to=" + target;
            // Sent as a POST with body abc plus custom, Authorization and Content-Type headers, so
            // the echo shows what the redirect kept.
            auto answer = page_run(app, read_body_js + R"js(
                const ipc = window.__VONU_IPC__;
                const rid = await ipc.invoke('plugin:http|fetch', {clientConfig: {method: 'POST', url: )js" +
                                            json(first).dump() + R"js(,
                    headers: [['X-Test', 'secret'], ['Authorization', 'Bearer t'], ['Content-Type', 'text/plain']],
                    data: 'abc'}});
                const head = await ipc.invoke('plugin:http|fetch_send', {rid});
                const body = await readBody(head.rid);
                const header = name => (head.headers.find(([n]) => n.toLowerCase() === name) || [])[1];
                return {status: head.status, url: head.url, method: header('x-method'), echo: header('x-test-echo'),
                        authorization: header('x-authorization'), body: String.fromCharCode(...body)};
            )js");
            const auto label = std::to_string(status) + " to " + target;
            // A refused target fails the whole request, and the message names the target rather
            // than the first URL.
            if (!followed) {
                EXPECT_EQ(answer, rejected("url not allowed on the configured scope: " + target)) << label;
                continue;
            }
            ASSERT_TRUE(answer.contains("ok")) << label << ": " << answer.dump();
            const auto& head = answer["ok"];
            // 307 and 308 keep the method and body; 301, 302 and 303 turn the POST into a GET
            // without a body.
            const bool keeps_method = status == 307 || status == 308;
            EXPECT_EQ(head["url"], echo) << label;
            EXPECT_EQ(head["method"], keeps_method ? "POST" : "GET") << label;
            EXPECT_EQ(head["body"], keeps_method ? "abc" : "") << label;
            // The custom header survives every followed redirect.
            EXPECT_EQ(head["echo"], "secret") << label;
            // Same origin: the credentials go along.
            EXPECT_EQ(head["authorization"], "Bearer t") << label;
        }
        // Only the first URLs and the admitted target were contacted.
        EXPECT_EQ(logged("/redirect"), 20) << requests();
        // 20 first URLs, 5 statuses times 4 targets, each sent once; then 5 admitted echoes, one
        // per status; and no log line names the evil host or the plain listener.
        EXPECT_EQ(logged(" /echo " + admitted_host), 5) << requests();
        EXPECT_EQ(logged(" /echo evil" + domain), 0) << requests();
        EXPECT_EQ(logged("plain"), 0) << requests();
    });
}

// Requests that the page leaves behind (never sent, or their body never read) cost no descriptors
// and are dropped in time, whichever way the page made them.
TEST_F(HttpIntegration, AbandonedRequestsKeepNoDescriptors) {
    run([&](AppHandle app) {
        const auto small = json("https://" + admitted_host + "/small").dump();
        // One request of each kind first, so that the pool's connection and the page's own
        // helpers are already there when counting starts.
        auto warm = page_run(app, R"js(
            const ipc = window.__VONU_IPC__;
            const rid = await ipc.invoke('plugin:http|fetch', {clientConfig: {method: 'GET', url: )js" +
                                      small + R"js(}});
            await ipc.invoke('plugin:http|fetch_send', {rid});
            return (await window.fetch()js" + small + R"js()).status;
        )js");
        ASSERT_EQ(warm, json({{"ok", 200}}));
        const auto before = open_descriptors();
        // 2000 requests never sent, 500 sent with bodies never read and 200 window.fetch calls;
        // 500 + 200 = 700 statuses of 200.
        auto abandoned = page_run(app, R"js(
            const ipc = window.__VONU_IPC__;
            const config = {clientConfig: {method: 'GET', url: )js" +
                                           small + R"js(}};
            for (let i = 0; i < 2000; i++) await ipc.invoke('plugin:http|fetch', config);
            let statuses = 0;
            for (let i = 0; i < 500; i++) {
                const rid = await ipc.invoke('plugin:http|fetch', config);
                statuses += (await ipc.invoke('plugin:http|fetch_send', {rid})).status === 200 ? 1 : 0;
            }
            for (let i = 0; i < 200; i++) statuses += (await window.fetch()js" +
                                           small + R"js()).status === 200 ? 1 : 0;
            return statuses;
        )js");
        ASSERT_EQ(abandoned, json({{"ok", 700}}));
        // 2000 + 500 + 200 = 2700, so the page's window.fetch calls are counted among the plugin's
        // requests too; the warm-up's may still be held, hence at least.
        EXPECT_GE(open_requests(app), 2700u);
        // The pool may keep up to 16 idle connections (more of them open when the machine is slow
        // to read answers); beyond that and a few of the engine's own, nothing may stay.
        const auto after = open_descriptors();
        // 16 pooled connections plus 8 for the engine; 2700 held requests each keeping a
        // descriptor would far exceed that.
        EXPECT_LE(after, before + 16 + 8) << "descriptors before " << before << ", after " << after;
    });
}

TEST_F(HttpIntegration, RequestsNotSentOrNotReadInTimeAreDropped) {
    // One second for both time-outs instead of the defaults, so the drops happen well within the
    // 60 s waits.
    auto http_options = options();
    http_options.unsent_timeout = 1s;
    http_options.unread_timeout = 1s;
    run(http_options, [&](AppHandle app) {
        auto made = leave_two_requests(app, "main");
        ASSERT_TRUE(made.contains("ok")) << made.dump();
        EXPECT_TRUE(eventually([&] { return open_requests(app) == 0; }, 60s))
            << "waited for the plugin to drop both requests; it holds " << open_requests(app);
        // The unread body's connection is closed, not left to the server.
        EXPECT_TRUE(eventually([&] { return logged("closed /endless") == 1; }, 60s)) << requests();
        // Both ids are now unknown to the plugin, each under its own kind: request for the unsent
        // one, response for the unread one.
        const auto unsent = made["ok"]["unsent"].get<int>();
        const auto unread = made["ok"]["unread"].get<int>();
        EXPECT_EQ(page_invoke(app, "plugin:http|fetch_send", "{rid: " + std::to_string(unsent) + "}"),
                  rejected("unknown request id " + std::to_string(unsent)));
        EXPECT_EQ(page_invoke(app, "plugin:http|fetch_read_body", "{rid: " + std::to_string(unread) + "}"),
                  rejected("unknown response id " + std::to_string(unread)));
        // The unsent /small was dropped without ever being sent.
        EXPECT_EQ(logged("/small"), 0) << requests();
    });
}

// A page's requests end with the page: when it navigates and when its window is destroyed. A
// page cannot use the ids of another window's page.
TEST_F(HttpIntegration, RequestsOfAGonePageAreReleased) {
    // Counted per window: the app's own page may hold a request of its own after its reload.
    run([&](AppHandle app) {
        auto left = leave_two_requests(app, "main");
        ASSERT_TRUE(left.contains("ok")) << left.dump();
        // Two requests: the unsent /small and the unread /endless.
        EXPECT_EQ(open_requests(app, "main"), 2u);
        eval(app, "location.reload(), 0");
        EXPECT_TRUE(eventually([&] { return open_requests(app, "main") == 0; }, 60s))
            << "waited for the reload to release the requests; " << open_requests(app, "main") << " left";
        EXPECT_TRUE(eventually([&] { return logged("closed /endless") == 1; }, 60s)) << requests();
        // Waits for the reloaded page before calling into it; the old id must then be unknown to
        // the new page.
        ASSERT_TRUE(eventually([&] { return vonu::test::page_ready(app); }, 60s));
        const auto old_id = std::to_string(left["ok"]["unsent"].get<int>());
        EXPECT_EQ(page_invoke(app, "plugin:http|fetch_send", "{rid: " + old_id + "}"),
                  rejected("unknown request id " + old_id));

        vonu::shell::WindowConfig config;
        config.label = "popout-requests";
        // A second window with its own page, whose requests are counted under its label.
        auto window = app.create_window(config);
        ASSERT_TRUE(window) << window.error().message;
        ASSERT_TRUE(eventually([&] { return vonu::test::page_ready(app, "popout-requests"); }, 60s));
        auto other = leave_two_requests(app, "popout-requests");
        ASSERT_TRUE(other.contains("ok")) << other.dump();
        const auto other_id = std::to_string(other["ok"]["unsent"].get<int>());
        // Invoked from main with the popout's id: refused as unknown, and the count that follows
        // shows it was not cancelled either.
        EXPECT_EQ(page_invoke(app, "plugin:http|fetch_cancel", "{rid: " + other_id + "}"),
                  rejected("unknown request id " + other_id));
        EXPECT_EQ(open_requests(app, "popout-requests"), 2u);
        // Closing the window releases its two requests and closes the second /endless connection,
        // hence 2 in the log.
        ASSERT_TRUE(window->close());
        EXPECT_TRUE(eventually([&] { return open_requests(app, "popout-requests") == 0; }, 60s))
            << "waited for the closed window's requests to go; " << open_requests(app, "popout-requests")
            << " left";
        EXPECT_TRUE(eventually([&] { return logged("closed /endless") == 2; }, 60s)) << requests();
        EXPECT_EQ(logged("/small"), 0) << requests();
    });
}

// Requests held by a server that does not answer wait on the plugin's own transfer loop: a quick
// request and a command that runs on the async runtime answer while they are all still pending.
TEST_F(HttpIntegration, StalledRequestsDoNotHoldUpOtherCalls) {
    // Installed so open_url below reaches the test handler and not a real browser.
    install_test_url_handler(m_dir, m_dir / "opened.txt");
    run([&](AppHandle app) {
        constexpr int stalled = 200;
        // fetch_send is not awaited, so the loop registers and sends all 200 at once; done counts
        // settled sends and must stay 0.
        eval(app, "(window.__stalled = {done: 0}, (async () => {"
                  "  const ipc = window.__VONU_IPC__;"
                  "  for (let i = 0; i < " +
                      std::to_string(stalled) +
                      "; i++) {"
                      "    const rid = await ipc.invoke('plugin:http|fetch', {clientConfig: {method: 'GET', url: " +
                      json("https://" + admitted_host + "/stall").dump() +
                      "}});"
                      "    ipc.invoke('plugin:http|fetch_send', {rid}).finally(() => window.__stalled.done++);"
                      "  }"
                      "})(), 0)");
        // Up to 120 s for the server to log all 200 stalled requests before the quick calls go
        // out.
        ASSERT_TRUE(eventually([&] { return logged("GET /stall") == stalled; }, 120s))
            << "waited for the server to hold " << stalled << " requests; it holds " << logged("GET /stall");
        // A full request to /small and an open_url, both of which must finish while the 200 sends
        // are still pending.
        auto quick = page_run(app, R"js(
            const ipc = window.__VONU_IPC__;
            const rid = await ipc.invoke('plugin:http|fetch', {clientConfig: {method: 'GET', url: )js" +
                                       json("https://" + admitted_host + "/small").dump() + R"js(}});
            const head = await ipc.invoke('plugin:http|fetch_send', {rid});
            const body = new Uint8Array(await ipc.invoke('plugin:http|fetch_read_body', {rid: head.rid}));
            const opened = await ipc.invoke('plugin:opener|open_url', {url: 'https://example.com/quick'});
            return {status: head.status, body: String.fromCharCode(...body), opened,
                    stalledDone: window.__stalled.done};
        )js");
        ASSERT_TRUE(quick.contains("ok")) << quick.dump();
        EXPECT_EQ(quick["ok"]["status"], 200);
        EXPECT_EQ(quick["ok"]["body"], "ok");
        // open_url resolves to null on success, as in the opener tests.
        EXPECT_TRUE(quick["ok"]["opened"].is_null());
        // Still every one of them pending: the quick calls did not wait for the stalled ones.
        EXPECT_EQ(quick["ok"]["stalledDone"], 0);
        EXPECT_TRUE(eventually([&] { return read_file(m_dir / "opened.txt") == "https://example.com/quick\n"; }));
    });
}

// The page may not set the headers that a browser's fetch keeps to itself.
TEST_F(HttpIntegration, HeadersAFetchForbidsAreRefused) {
    run([&](AppHandle app) {
        // Each header is refused by fetch with the exact text below, whatever its case: connection
        // is lower case while the rest are capitalised.
        const std::vector<std::pair<std::string, std::string>> refused = {
            {"Host", "evil.example"},
            {"Content-Length", "0"},
            {"Transfer-Encoding", "chunked"},
            {"connection", "close"},
            {"Keep-Alive", "timeout=5"},
            {"TE", "trailers"},
            {"Trailer", "X"},
            {"Upgrade", "websocket"},
            {"Cookie", "a=b"},
            {"Origin", "https://evil.example"},
            {"Referer", "https://evil.example/"},
            {"Proxy-Authorization", "Basic eA=="},
            {"Sec-Fetch-Site", "same-origin"},
            {"Via", "1.1 proxy"},
            {"Expect", "100-continue"},
            {"Accept-Encoding", "identity"},
            {"X-HTTP-Method-Override", "GET, TRACE"},
        };
        const auto url = json("https://" + admitted_host + "/echo").dump();
        for (const auto& [name, value] : refused) {
            // fetch only registers a request, so a refusal comes back from it before anything
            // could be sent.
            EXPECT_EQ(page_invoke(app, "plugin:http|fetch",
                                  "{clientConfig: {method: 'GET', url: " + url + ", headers: [[" + json(name).dump() +
                                      ", " + json(value).dump() + "]]}}"),
                      rejected("invalid args `clientConfig` for command `fetch`: headers: the header `" + name +
                               "` is set by the HTTP client, not by the page"))
                << name;
        }
        // Authorization, an override naming PATCH rather than GET, TRACE, and Content-Type are all
        // accepted.
        for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
                 {"Authorization", "Bearer t"}, {"X-HTTP-Method-Override", "PATCH"}, {"Content-Type", "text/plain"}}) {
            auto admitted = page_invoke(app, "plugin:http|fetch",
                                        "{clientConfig: {method: 'GET', url: " + url + ", headers: [[" +
                                            json(name).dump() + ", " + json(value).dump() + "]]}}");
            EXPECT_TRUE(admitted.contains("ok")) << name << ": " << admitted.dump();
        }
        // Empty: neither the refused nor the admitted requests were sent, as no fetch_send
        // followed.
        EXPECT_EQ(requests(), "");
    });
}

// --- opener --------------------------------------------------------------------------------

// Links go to the test handler (install_test_url_handler) in place of the desktop's own.
class OpenerIntegration : public ::testing::Test {
protected:
    // Each test installs the handler into a fresh directory, so opened.txt starts absent and
    // opened() empty.
    void SetUp() override {
        m_dir = make_temp_dir();
        install_test_url_handler(m_dir, marker());
    }

    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // Written by the handler script, one URL per line in the order it was run.
    fs::path marker() const { return m_dir / "opened.txt"; }
    std::string opened() const { return read_file(marker()); }

    fs::path m_dir;
};

// Refused: a file URL, an upper-case HTTPS scheme and a javascript URL with an application named;
// each message repeats the URL, plus "with" and the name when one was given.
TEST_F(OpenerIntegration, RefusedUrlsGetTheirText) {
    run_app([](vonu::shell::Builder&) {},
            [&](AppHandle app) {
                struct Case {
                    std::string args;
                    std::string text;
                };
                const std::vector<Case> cases = {
                    {"{url: 'file:///etc/passwd'}", "Not allowed to open url file:///etc/passwd"},
                    {"{url: 'HTTPS://example.com'}", "Not allowed to open url HTTPS://example.com"},
                    {"{url: 'javascript:alert(1)', with: 'vonu-test-handler'}",
                     "Not allowed to open url javascript:alert(1) with vonu-test-handler"},
                };
                for (const auto& [args, text] : cases) {
                    EXPECT_EQ(page_invoke(app, "plugin:opener|open_url", args), rejected(text)) << args;
                }
                // An admitted URL afterwards: once the handler has it, a refused URL that had
                // been passed on anyway would have reached the handler before it.
                EXPECT_EQ(page_invoke(app, "plugin:opener|open_url", "{url: 'https://example.com/after'}"),
                          (json{{"ok", nullptr}}));
                EXPECT_TRUE(eventually([&] { return opened().ends_with("https://example.com/after\n"); }))
                    << "waited for the admitted URL to reach the handler; it has: " << opened();
                EXPECT_EQ(opened(), "https://example.com/after\n");
            });
}

// A web URL with a query and a mailto link go to the mimeapps.list default; the third names the
// handler by its desktop id without the .desktop suffix.
TEST_F(OpenerIntegration, AdmittedUrlsReachTheDefaultHandler) {
    run_app(
        [](vonu::shell::Builder&) {},
        [&](AppHandle app) {
            const json ok = {{"ok", nullptr}};
            EXPECT_EQ(page_invoke(app, "plugin:opener|open_url", "{url: 'https://example.com/docs?x=1'}"),
                      ok);
            EXPECT_TRUE(eventually([&] { return opened() == "https://example.com/docs?x=1\n"; })) << opened();
            EXPECT_EQ(page_invoke(app, "plugin:opener|open_url", "{url: 'mailto:support@example.com'}"), ok);
            EXPECT_TRUE(eventually([&] { return opened().ends_with("mailto:support@example.com\n"); }))
                << opened();
            // Named by its desktop file id.
            EXPECT_EQ(page_invoke(app, "plugin:opener|open_url",
                                  "{url: 'http://example.com/with', with: 'vonu-test-handler'}"),
                      ok);
            EXPECT_TRUE(eventually([&] { return opened().ends_with("http://example.com/with\n"); }))
                << opened();
        });
}

// `with` names a desktop application that handles the link's scheme; programs on PATH, paths and
// applications for other schemes are refused before anything starts.
TEST_F(OpenerIntegration, WithNamesAnInstalledApplicationForTheScheme) {
    // A second application, for mailto only, running the same script, so its links land in the
    // same marker file.
    write_file(m_dir / "data/applications/vonu-test-mailer.desktop",
               "[Desktop Entry]\nType=Application\nName=Test Mailer\nExec=" + (m_dir / "handler.sh").string() +
                   " %u\nMimeType=x-scheme-handler/mailto;\nNoDisplay=true\n");
    run_app([](vonu::shell::Builder&) {},
            [&](AppHandle app) {
                struct Case {
                    std::string url;
                    std::string with;
                    bool opens;
                };
                // Accepted: the handler for http and https, by id with or without .desktop, and
                // the mailer for mailto. Refused: the mailer for https, the handler for tel,
                // program names, absolute paths, a relative path to the desktop file, an unknown
                // id and the empty name.
                const std::vector<Case> cases = {
                    {"https://example.com/a", "vonu-test-handler", true},
                    {"http://example.com/b", "vonu-test-handler.desktop", true},
                    {"mailto:a@example.com", "vonu-test-mailer", true},
                    {"https://example.com/c", "vonu-test-mailer", false},
                    {"tel:+123", "vonu-test-handler", false},
                    {"https://example.com/d", "wget", false},
                    {"https://example.com/e", "sh", false},
                    {"https://example.com/f", "env", false},
                    {"https://example.com/g", "/usr/bin/env", false},
                    {"https://example.com/h", (m_dir / "handler.sh").string(), false},
                    {"https://example.com/i", "../applications/vonu-test-handler.desktop", false},
                    {"https://example.com/j", "no-such-application-here", false},
                    {"https://example.com/k", "", false},
                };
                std::string expected;
                // Each accepted link is awaited in the marker before the next case, so expected
                // also fixes the order of the lines.
                for (const auto& [url, with, opens] : cases) {
                    const auto answer = page_invoke(app, "plugin:opener|open_url",
                                                    "{url: " + json(url).dump() + ", with: " + json(with).dump() + "}");
                    if (opens) {
                        EXPECT_EQ(answer, json({{"ok", nullptr}})) << url << " with " << with;
                        expected += url + "\n";
                        EXPECT_TRUE(eventually([&] { return opened() == expected; })) << opened();
                    } else {
                        EXPECT_EQ(answer, rejected("Not allowed to open url " + url + " with " + with))
                            << url << " with " << with;
                    }
                }
                // Nothing refused ran late either: the handler saw exactly the admitted links.
                EXPECT_EQ(opened(), expected);
            });
}

TEST_F(OpenerIntegration, RevealFallsBackToTheParentFolder) {
    const auto folder = m_dir / "files";
    // The file must exist for reveal_item_in_dir to accept it; the handler then gets the folder's
    // path, as the wait below expects.
    write_file(folder / "report.txt", "x");
    run_app([](vonu::shell::Builder&) {},
            [&](AppHandle app) {
                // The private session bus has no file manager, so the folder is opened instead (GIO
                // hands a local folder to the handler as its path).
                EXPECT_EQ(page_invoke(app, "plugin:opener|reveal_item_in_dir",
                                      "{path: " + json((folder / "report.txt").string()).dump() + "}"),
                          json({{"ok", nullptr}}));
                EXPECT_TRUE(eventually([&] { return opened() == folder.string() + "\n"; })) << opened();
                // A relative path is refused with its own message, before any check that the file
                // exists.
                EXPECT_EQ(page_invoke(app, "plugin:opener|reveal_item_in_dir", "{path: 'files/report.txt'}"),
                          rejected("path is not absolute: files/report.txt"));
                const auto missing = (folder / "missing.txt").string();
                // A list given as paths is checked too, and its missing entry is named in the
                // message.
                EXPECT_EQ(page_invoke(app, "plugin:opener|reveal_item_in_dir",
                                      "{paths: [" + json(missing).dump() + "]}"),
                          rejected("path does not exist: " + missing));
            });
}

} // namespace

/*
 * Checks the shell core on the headless backend: plugin registration in the builder, window
 * creation, exit requests in the run loop, window requests posted from worker threads, panic
 * reports from the async runtime, command addresses, the ipc channel and event delivery of text
 * that is not UTF-8. Harness builds an app from a builder and window configs and keeps a raw
 * pointer to the backend, so a test can act as the user or the platform and then read what the
 * shell did.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>

#include "vonu/panic/panic.hpp"
#include "vonu/shell/access/built_in.hpp"
#include "vonu/shell/app.hpp"
#include "vonu/shell/dispatch.hpp"
#include "vonu/shell/headless/backend.hpp"
#include "vonu/shell/runtime.hpp"

namespace {

using namespace vonu::shell;

// A plugin with only a name, plus a tag that tells two registrations of the same name apart.
class NamedPlugin : public Plugin {
public:
    explicit NamedPlugin(std::string name, int tag = 0) : m_name(std::move(name)), m_tag(tag) {}
    std::string_view name() const override { return m_name; }
    int tag() const { return m_tag; }

private:
    std::string m_name;
    int m_tag;
};

struct Harness {
    headless::HeadlessBackend* backend = nullptr;
    std::optional<App> app;

    // Defaults to one window titled Main, which the tests below find under the label main.
    explicit Harness(Builder builder = Builder(), std::vector<WindowConfig> windows = {WindowConfig{.title = "Main"}}) {
        auto owned = std::make_unique<headless::HeadlessBackend>();
        backend = owned.get();
        AppContext context;
        context.config.windows = std::move(windows);
        auto built = builder.build(std::move(context), std::move(owned));
        EXPECT_TRUE(built) << (built ? "" : built.error().message);
        app.emplace(std::move(*built));
    }
    AppHandle handle() const { return app->handle(); }
};

TEST(ShellBuilder, RefusesReservedNamesAndReplacesDuplicatesInPlace) {
    Builder builder;
    // Every reserved name is refused, and the error text names it.
    for (auto name : reserved_plugin_names) {
        auto added = builder.add_plugin(std::make_unique<NamedPlugin>(std::string(name)));
        ASSERT_FALSE(added) << name;
        EXPECT_NE(added.error().message.find(std::string(name)), std::string::npos);
    }
    ASSERT_TRUE(builder.add_plugin(std::make_unique<NamedPlugin>("first", 1)));
    ASSERT_TRUE(builder.add_plugin(std::make_unique<NamedPlugin>("second")));
    // Adding first again replaces it in its old place, so the order stays first, second and the
    // built app holds the tag-2 plugin.
    ASSERT_TRUE(builder.add_plugin(std::make_unique<NamedPlugin>("first", 2)));
    EXPECT_EQ(builder.plugin_names(), (std::vector<std::string>{"first", "second"}));

    Harness harness(std::move(builder));
    auto* first = harness.handle().plugin_as<NamedPlugin>("first");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->tag(), 2);
}

TEST(ShellBuilder, BuildFailsWhenTheBackendCannotStart) {
    auto backend = std::make_unique<headless::HeadlessBackend>();
    // The backend's init error text becomes the build error unchanged.
    backend->fail_init("cannot open display: (none)");
    auto built = Builder().build(AppContext{}, std::move(backend));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message, "cannot open display: (none)");
}

TEST(ShellBuilder, CreatesConfiguredWindowsThenRunsTheSetupHook) {
    std::vector<std::string> seen;
    Builder builder;
    // The hook runs once configured windows exist, so it records main exists; the window labelled
    // later has create false and is never made.
    builder.setup([&](AppHandle app) -> Result<> {
        seen.push_back(app.get_window("main") ? "main exists" : "no main");
        return {};
    });
    Harness harness(std::move(builder), {WindowConfig{.title = "Main"}, WindowConfig{.label = "later", .create = false}});
    EXPECT_EQ(seen, (std::vector<std::string>{"main exists"}));
    EXPECT_FALSE(harness.handle().get_window("later"));
    auto* main = harness.backend->window("main");
    ASSERT_NE(main, nullptr);
    // The main window loads index.html from the app's asset address and starts visible and
    // focused.
    EXPECT_EQ(main->request.url, "vonu-app://localhost/index.html");
    EXPECT_TRUE(main->visible);
    EXPECT_TRUE(main->focused);
}

TEST(ShellWindows, OneWindowPerLabelAndCreationErrorsAsText) {
    Harness harness;
    auto app = harness.handle();
    auto again = app.create_window(WindowConfig{.label = "main"});
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message.find("already exists"), std::string::npos);

    // The next creation fails with the given text, and no window is left under the label other.
    harness.backend->fail_next_creation("no more windows");
    auto failed = app.create_window(WindowConfig{.label = "other"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "no more windows");
    EXPECT_FALSE(app.get_window("other"));
}

TEST(ShellRun, ExitRequestsCarryTheirCodeAndCanBePrevented) {
    // Per case: an action run inside the loop, whether exit requests without a code are prevented,
    // the code run must return (none means the test stops the loop with -1) and the codes of the
    // exit requests seen.
    struct Case {
        const char* name;
        std::function<void(Harness&)> act;
        bool prevent_codeless;
        std::optional<int> exit_code;
        std::vector<std::optional<int>> requests;
    };
    const std::vector<Case> cases = {
        {"explicit exit", [](Harness& h) { h.handle().exit(3); }, true, 3, {3}},
        {"restart", [](Harness& h) { h.handle().restart(); }, true, restart_exit_code, {restart_exit_code}},
        {"last window closed, prevented", [](Harness& h) { h.backend->user_close("main"); }, true, std::nullopt,
         {std::nullopt}},
        {"last window closed, allowed", [](Harness& h) { h.backend->user_close("main"); }, false, 0, {std::nullopt}},
    };
    for (const auto& c : cases) {
        Harness harness;
        std::vector<std::optional<int>> requests;
        // The loop runs on this thread; the action is queued so it runs inside the loop.
        harness.handle().post([&] {
            c.act(harness);
            if (!c.exit_code) {
                harness.backend->quit(-1);
            }
        });
        // For example, "explicit exit" asks with code 3, which is not prevented because only
        // codeless requests are, so run returns 3; "allowed" lets its codeless request through and
        // run returns 0.
        const int code = harness.app->run([&](AppHandle, RunEvent& event) {
            if (auto* request = std::get_if<ExitRequested>(&event)) {
                requests.push_back(request->code());
                if (!request->code() && c.prevent_codeless) {
                    request->prevent_exit();
                }
            }
        });
        EXPECT_EQ(requests, c.requests) << c.name;
        EXPECT_EQ(code, c.exit_code.value_or(-1)) << c.name;
    }
}

TEST(ShellThreads, WindowRequestsFromWorkersArePostedToTheLoop) {
    Harness harness;
    auto app = harness.handle();
    // hide on a worker thread answers true but only queues the request for the loop.
    std::thread worker([app] {
        auto main = app.get_window("main");
        ASSERT_TRUE(main);
        EXPECT_TRUE(main->hide());
    });
    worker.join();
    // Nothing touched the window off the main thread...
    EXPECT_TRUE(harness.backend->window("main")->visible);
    // ...until the loop ran the posted request.
    EXPECT_EQ(harness.backend->run_pending(), 1u);
    EXPECT_FALSE(harness.backend->window("main")->visible);
}

TEST(ShellRuntime, ATaskThatThrowsEndsAloneReportedAsAPanicAndTheWorkerGoesOn) {
    std::mutex mutex;
    std::vector<std::string> reports;
    // The panic hook is process-wide, so the previous one is taken here and put back once the
    // runtime is gone.
    auto previous = vonu::panic::take_hook();
    vonu::panic::set_hook([&](const vonu::panic::PanicInfo& info) {
        std::lock_guard lock(mutex);
        reports.push_back(std::string(info.thread_name) + ": " + std::string(info.message));
    });
    bool ran_after = false;
    {
        // One worker thread, so the tasks run in spawn order on async-worker-0 and the reports
        // come in that order.
        AsyncRuntime runtime(1);
        runtime.spawn([] { throw std::runtime_error("[json.exception.type_error.316] invalid UTF-8 byte"); });
        runtime.spawn([] { vonu::panic::panic("explicit"); });
        // A thrown value that is not an exception class is reported as of unknown type.
        runtime.spawn([] { throw 42; });
        std::promise<void> done;
        runtime.spawn([&] { done.set_value(); });
        // The last task can only run if the worker survived the three failures before it.
        ran_after = done.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }
    vonu::panic::set_hook(std::move(previous));
    EXPECT_TRUE(ran_after) << "the task after the failed ones never ran";
    EXPECT_EQ(reports, (std::vector<std::string>{
                           "async-worker-0: [json.exception.type_error.316] invalid UTF-8 byte",
                           "async-worker-0: explicit",
                           "async-worker-0: uncaught exception of unknown type",
                       }));
}

TEST(ShellDispatch, DecodesCommandAddresses) {
    // The command is the percent-decoded path, so %3A and %7C give plugin:http|fetch; a query and
    // a fragment are dropped.
    EXPECT_EQ(command_from_ipc_uri("ipc://localhost/toggle_popout_chat"), "toggle_popout_chat");
    EXPECT_EQ(command_from_ipc_uri("ipc://localhost/plugin%3Ahttp%7Cfetch"), "plugin:http|fetch");
    EXPECT_EQ(command_from_ipc_uri("ipc://localhost/plugin%3Ahttp%7Cfetch?x#y"), "plugin:http|fetch");
    // Refused: an empty path, another host, another scheme, an escape cut short and an escape that
    // is not hex.
    for (const char* bad : {"ipc://localhost/", "ipc://other/x", "vonu-app://localhost/x", "ipc://localhost/%4",
                            "ipc://localhost/%zz"}) {
        EXPECT_FALSE(command_from_ipc_uri(bad)) << bad;
    }
    // A plugin command splits at the | after the plugin: prefix; no prefix, no | or an empty
    // plugin name gives nothing.
    auto split = split_plugin_command("plugin:window-state|filename");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->plugin, "window-state");
    EXPECT_EQ(split->command, "filename");
    EXPECT_FALSE(split_plugin_command("toggle_popout_chat"));
    EXPECT_FALSE(split_plugin_command("plugin:http"));
    EXPECT_FALSE(split_plugin_command("plugin:|fetch"));
}

struct IpcReply {
    int status = 0;
    std::string body;
};

// The reply is captured by reference, so the answer has to come before the scheme call returns;
// the commands sent here are answered at once.
IpcReply call_ipc(Harness& harness, const std::string& command, const std::string& body,
                  const std::string& origin = std::string(asset_origin), bool with_key = true) {
    SchemeRequest request;
    request.window = harness.backend->window("main")->id;
    request.uri = "ipc://localhost/" + command;
    request.method = "POST";
    request.headers["origin"] = origin;
    request.headers["content-type"] = "application/json";
    if (with_key) {
        // The key travels in the bridge script the backend was given.
        const auto& script = harness.backend->options().bridge_script;
        // 11 is the length of `var key = "`, so the key runs from there to the next double quote.
        auto start = script.find("var key = \"") + 11;
        request.headers["vonu-invoke-key"] = script.substr(start, script.find('"', start) - start);
    }
    request.body.assign(body.begin(), body.end());
    IpcReply reply;
    harness.backend->options().schemes.ipc(std::move(request), [&](SchemeResponse response) {
        reply.status = response.status;
        reply.body.assign(response.body.begin(), response.body.end());
    });
    return reply;
}

// Application commands reach the invoke handler with their arguments and a flag for the local
// asset origin; another origin is still routed but marked remote.
TEST(ShellDispatch, ChannelChecksKeyThenRoutesApplicationCommandsWithoutLookup) {
    Builder builder;
    std::vector<std::string> seen;
    builder.invoke_handler([&](AppHandle, Invocation call) {
        seen.push_back(call.command() + " " + call.args().dump() + (call.caller().local ? " local" : " remote"));
        call.resolve(nlohmann::json(nullptr));
    });
    Harness harness(std::move(builder));

    auto ok = call_ipc(harness, "toggle_popout_chat", R"({"agentId":"a"})");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "null");
    auto remote = call_ipc(harness, "toggle_popout_chat", "{}", "https://example.com");
    EXPECT_EQ(remote.status, 200);
    EXPECT_EQ(seen, (std::vector<std::string>{R"(toggle_popout_chat {"agentId":"a"} local)",
                                              "toggle_popout_chat {} remote"}));

    // A call without the key gets 403 and a body that is not JSON gets 400; neither reaches the
    // handler, so seen still holds two entries.
    EXPECT_EQ(call_ipc(harness, "toggle_popout_chat", "{}", std::string(asset_origin), false).status, 403);
    auto malformed = call_ipc(harness, "toggle_popout_chat", "{not json");
    EXPECT_EQ(malformed.status, 400);
    EXPECT_EQ(seen.size(), 2u);
}

// Text from outside that is not UTF-8 reaches a listening page with U+FFFD in place of each bad
// sequence, from the main thread and from a worker alike; nothing throws.
TEST(ShellEvents, TextThatIsNotUtf8ReachesThePageAsReplacementCharacters) {
    AppContext context;
    context.config.windows = {WindowConfig{.title = "Main"}};
    context.access = access::make_access_authority();
    auto owned = std::make_unique<headless::HeadlessBackend>();
    auto* backend = owned.get();
    auto built = Builder().build(std::move(context), std::move(owned));
    ASSERT_TRUE(built) << built.error().message;
    auto app = built->handle();
    SchemeRequest listen;
    listen.window = backend->window("main")->id;
    // Registers handler 7 on main for deep-link through the page channel, as a page's listen call
    // would.
    listen.uri = "ipc://localhost/plugin%3Aevent%7Clisten";
    listen.method = "POST";
    listen.headers["origin"] = std::string(asset_origin);
    listen.headers["content-type"] = "application/json";
    const auto& script = backend->options().bridge_script;
    const auto start = script.find("var key = \"") + 11;
    listen.headers["vonu-invoke-key"] = script.substr(start, script.find('"', start) - start);
    const std::string body = R"({"event":"deep-link","handler":7})";
    listen.body.assign(body.begin(), body.end());
    int status = 0;
    backend->options().schemes.ipc(std::move(listen), [&](SchemeResponse response) { status = response.status; });
    ASSERT_EQ(status, 200);

    // \xff and \xfe are each an invalid sequence, so each becomes one U+FFFD (EF BF BD in UTF-8)
    // and the expected text ends in two of them.
    const std::string replaced = "vonu://agent/x\xEF\xBF\xBD\xEF\xBF\xBD";
    EXPECT_TRUE(app.emit("deep-link", "vonu://agent/x\xff\xfe"));
    std::thread worker([app] { EXPECT_TRUE(app.emit("deep-link", "vonu://agent/x\xff\xfe")); });
    worker.join();
    // run_pending runs what was posted, after which main must hold exactly two scripts, one per
    // emit, each carrying the replaced text.
    backend->run_pending();
    const auto& scripts = backend->window("main")->scripts;
    ASSERT_EQ(scripts.size(), 2u);
    for (const auto& sent : scripts) {
        EXPECT_NE(sent.find(replaced), std::string::npos) << sent;
    }
}

} // namespace

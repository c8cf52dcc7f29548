/*
 * Drives vonu::crash::Client through a RecordingTransport and checks the JSON it would send. The
 * covered areas are stack capture on the reporting thread, option and context fields, sampling and
 * before_send filtering, breadcrumb limits, session tracking, the globally installed client, and
 * the panic hook. options_for builds each client with a fixed DSN, release and environment, a
 * transport factory that always returns the test's recording transport, and a temporary crash
 * directory. The tests then read sent items back by type with payloads(). The helpers in
 * crash_client_test are kept out of line so that their names can be looked for in the captured
 * frames.
 */
#include "test_support.hpp"

#include <vonu/crash/client.hpp>
#include <vonu/crash/crash.hpp>
#include <vonu/crash/stacktrace.hpp>
#include <vonu/panic/panic.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

namespace crash_client_test {

// Kept out of line and followed by more work so that its frame stays on the stack.
[[gnu::noinline]] std::optional<vonu::crash::Uuid> report_from_helper(vonu::crash::Client& client) {
    auto id = client.capture_message("hello from the helper", vonu::crash::Level::warning);
    // The empty asm takes id's address as an input and clobbers memory. The compiler must
    // therefore keep id in memory after the call, and it cannot turn the call into a jump that
    // would drop this frame.
    asm volatile("" : : "r"(&id) : "memory");
    return id;
}

// Kept out of line so the panic test can find this function in the reported stack, just above the
// trimmed panic routine.
[[gnu::noinline]] void panic_from_helper(const std::string& message) {
    vonu::panic::panic(message);
}

} // namespace crash_client_test

namespace {

using namespace std::chrono_literals;
using crash_test::RecordingTransport;
using crash_test::TempDir;
using nlohmann::json;
using vonu::crash::Client;
using vonu::crash::ClientOptions;
using vonu::crash::Level;

// The transport lambda captures the shared pointer, so the recording transport outlives the client
// and sees every envelope the client sends. crash_directory keeps any crash files inside the
// test's temporary directory.
ClientOptions options_for(const std::shared_ptr<RecordingTransport>& transport, const TempDir& directory) {
    return ClientOptions{
        .dsn = vonu::crash::parse_dsn("https://key@example.com/42").value(),
        .release = "app@1.0.0",
        .environment = "test",
        .transport = [transport](const ClientOptions&) { return transport; },
        .crash_directory = directory.path(),
    };
}

// Matches on a substring because reported function names can carry namespaces and parameter lists.
// Frames with no function entry are skipped, and an empty frame list gives false.
bool has_function(const json& frames, std::string_view name) {
    for (const auto& frame : frames) {
        if (frame.contains("function") &&
            frame["function"].get<std::string>().find(name) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(CrashClient, MessageCarriesTheReportingThreadsStackWhenAttachStacktraceIsOn) {
    TempDir directory;
    auto transport = std::make_shared<RecordingTransport>();
    auto options = options_for(transport, directory);
    options.attach_stacktrace = true;
    Client client(std::move(options));

    std::uint64_t worker_id = 0;
    // Capturing on a separate thread lets the test tell the reporting thread's stack apart from
    // the main thread's.
    std::thread worker([&] {
        vonu::panic::set_thread_name("worker-a");
        worker_id = static_cast<std::uint64_t>(::gettid());
        // An ASSERT inside the lambda only returns from the lambda, so a failure here still lets
        // the thread finish and join.
        ASSERT_TRUE(crash_client_test::report_from_helper(client).has_value());
    });
    worker.join();

    const auto events = transport->payloads("event");
    ASSERT_EQ(events.size(), 1U);
    const json& event = events[0];
    EXPECT_EQ(event["level"], "warning");
    EXPECT_EQ(event["logentry"]["formatted"], "hello from the helper");
    ASSERT_EQ(event["threads"]["values"].size(), 1U);
    const json& thread = event["threads"]["values"][0];
    EXPECT_EQ(thread["id"], worker_id);
    // On Linux the main thread's id equals the process id, so a different id shows that the event
    // describes the worker thread.
    EXPECT_NE(thread["id"], static_cast<std::uint64_t>(::getpid()));
    EXPECT_EQ(thread["name"], "worker-a");
    EXPECT_EQ(thread["current"], true);
    const json& frames = thread["stacktrace"]["frames"];
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(has_function(frames, "crash_client_test::report_from_helper")) << frames.dump(1);
    // The client's own frames are trimmed: the innermost frame is the caller's.
    EXPECT_EQ(frames.back()["function"].get<std::string>().rfind("crash_client_test::report_from_helper", 0),
              0U)
        << frames.dump(1);
}

TEST(CrashClient, MessageCarriesNoStackWhenAttachStacktraceIsOff) {
    TempDir directory;
    auto transport = std::make_shared<RecordingTransport>();
    Client client(options_for(transport, directory));
    client.capture_message("plain", Level::info);
    const auto events = transport->payloads("event");
    ASSERT_EQ(events.size(), 1U);
    // Without attach_stacktrace, the event has no threads key at all, not just an empty list.
    EXPECT_FALSE(events[0].contains("threads"));
    EXPECT_EQ(events[0]["level"], "info");
}

TEST(CrashClient, EventIsCompletedWithOptionsSdkAndContexts) {
    TempDir directory;
    auto transport = std::make_shared<RecordingTransport>();
    Client client(options_for(transport, directory));
    // These four names are the default integrations, reported in this order; the test below
    // expects the same list in the event's sdk section.
    EXPECT_EQ(client.integration_names(),
              (std::vector<std::string>{"attach-stacktrace", "contexts", "panic", "process-stacktrace"}));

    client.capture_message("context check", Level::error);
    const auto events = transport->payloads("event");
    ASSERT_EQ(events.size(), 1U);
    const json& event = events[0];
    EXPECT_EQ(event["release"], "app@1.0.0");
    EXPECT_EQ(event["environment"], "test");
    EXPECT_EQ(event["platform"], "native");
    // server_name is absent even though no option turned it off.
    EXPECT_FALSE(event.contains("server_name"));
    EXPECT_EQ(event["sdk"]["name"], "vonu-crash");
    EXPECT_EQ(event["sdk"]["integrations"],
              (json{"attach-stacktrace", "contexts", "panic", "process-stacktrace"}));
    EXPECT_EQ(event["contexts"]["os"]["type"], "os");
    EXPECT_TRUE(event["contexts"]["os"].contains("kernel_version"));
    EXPECT_EQ(event["contexts"]["device"]["type"], "device");
    EXPECT_TRUE(event["contexts"]["device"].contains("arch"));
    EXPECT_EQ(event["contexts"]["runtime"]["type"], "runtime");

    const auto envelopes = transport->envelopes();
    // The envelope header carries the DSN text in the same form it was parsed from.
    EXPECT_EQ(envelopes[0].header()["dsn"], "https://key@example.com/42");
}

TEST(CrashClient, SamplingAndBeforeSendDecideWhatIsSent) {
    TempDir directory;
    auto transport = std::make_shared<RecordingTransport>();
    {
        auto options = options_for(transport, directory);
        // A sample rate of 0 drops every event before sending. The callback still runs and
        // receives filtered, and capture_event returns a false value.
        options.sample_rate = 0.0;
        Client client(std::move(options));
        std::optional<vonu::crash::SendResult> result;
        vonu::crash::Event event;
        event.message = "sampled out";
        EXPECT_FALSE(client.capture_event(event, [&](vonu::crash::SendResult r) { result = r; }));
        EXPECT_EQ(result, vonu::crash::SendResult::filtered);
    }
    {
        auto options = options_for(transport, directory);
        // Returning nullopt drops the event; any change made to the returned event, such as the
        // tag here, is what gets sent.
        options.before_send = [](vonu::crash::Event event) -> std::optional<vonu::crash::Event> {
            if (event.message == "drop me") {
                return std::nullopt;
            }
            event.tags["seen"] = "yes";
            return event;
        };
        Client client(std::move(options));
        EXPECT_FALSE(client.capture_message("drop me", Level::error));
        EXPECT_TRUE(client.capture_message("keep me", Level::error));
    }
    const auto events = transport->payloads("event");
    // Only "keep me" reached the transport: the sampled-out event and the dropped message never
    // did, and both client blocks share this transport.
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0]["logentry"]["formatted"], "keep me");
    EXPECT_EQ(events[0]["tags"]["seen"], "yes");
}

TEST(CrashClient, KeepsOnlyTheNewestBreadcrumbs) {
    TempDir directory;
    auto transport = std::make_shared<RecordingTransport>();
    auto options = options_for(transport, directory);
    // With a limit of 3 and five breadcrumbs added, steps 0 and 1 are discarded; the remaining
    // ones are listed oldest first, from step 2 to step 4.
    options.max_breadcrumbs = 3;
    Client client(std::move(options));
    for (int i = 0; i < 5; ++i) {
        client.add_breadcrumb({.message = "step " + std::to_string(i)});
    }
    client.capture_message("with crumbs", Level::info);
    const json crumbs = transport->payloads("event").at(0)["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), 3U);
    EXPECT_EQ(crumbs[0]["message"], "step 2");
    EXPECT_EQ(crumbs[2]["message"], "step 4");
}

TEST(CrashClient, SendsNoSessionsUnlessAutomaticTrackingIsOn) {
    TempDir directory;
    auto quiet = std::make_shared<RecordingTransport>();
    {
        // The guard installs the client as the global one for this block, and flush waits up to
        // one second for pending sends before the guard ends.
        vonu::crash::ClientGuard guard(std::make_shared<Client>(options_for(quiet, directory)));
        vonu::crash::capture_message("during a run", Level::error);
        vonu::crash::flush(1s);
    }
    // Both item types are checked, so the test fails whichever form a session update would take.
    EXPECT_TRUE(quiet->payloads("session").empty());
    EXPECT_TRUE(quiet->payloads("sessions").empty());
    EXPECT_EQ(quiet->payloads("event").size(), 1U);

    // The same run with tracking on shows what the first would have sent.
    auto tracked = std::make_shared<RecordingTransport>();
    {
        auto options = options_for(tracked, directory);
        options.auto_session_tracking = true;
        vonu::crash::ClientGuard guard(std::make_shared<Client>(std::move(options)));
        vonu::crash::capture_message("during a run", Level::error);
        vonu::crash::flush(1s);
    }
    const auto sessions = tracked->payloads("session");
    ASSERT_FALSE(sessions.empty());
    // The first session update is marked as initial. The last one has ended normally and counts
    // the one error-level message captured during the run.
    EXPECT_EQ(sessions.front()["init"], true);
    EXPECT_EQ(sessions.front()["attrs"]["release"], "app@1.0.0");
    EXPECT_EQ(sessions.back()["status"], "exited");
    EXPECT_EQ(sessions.back()["errors"], 1);
}

TEST(CrashClient, WithoutDsnNothingIsSent) {
    // Without a DSN and with the default integrations off, the client is disabled and every
    // capture returns a false value.
    ClientOptions options{.default_integrations = false};
    Client client(std::move(options));
    EXPECT_FALSE(client.is_enabled());
    EXPECT_FALSE(client.capture_message("nowhere", Level::error));
}

TEST(CrashClient, GlobalCaptureGoesThroughTheInstalledClientOnly) {
    TempDir directory;
    auto transport = std::make_shared<RecordingTransport>();
    // With no client installed, the global capture sends nothing and reports failure.
    EXPECT_FALSE(vonu::crash::capture_message("no client yet", Level::error));
    {
        vonu::crash::ClientGuard guard(std::make_shared<Client>(options_for(transport, directory)));
        EXPECT_EQ(vonu::crash::current_client(), guard.client());
        // A capture from another thread reaches the same client, so the installed client is shared
        // across threads and is not stored per thread.
        std::thread([] { EXPECT_TRUE(vonu::crash::capture_message("from a thread", Level::error)); }).join();
    }
    // Leaving the guard's scope uninstalls the client; only the event from the thread reached the
    // transport.
    EXPECT_EQ(vonu::crash::current_client(), nullptr);
    EXPECT_FALSE(vonu::crash::capture_message("after the guard", Level::error));
    EXPECT_EQ(transport->payloads("event").size(), 1U);
}

TEST(CrashClient, PanicIsReportedWithItsStackThenThePreviousHookRuns) {
    TempDir directory;
    auto transport = std::make_shared<RecordingTransport>();
    vonu::crash::ClientGuard guard(std::make_shared<Client>(options_for(transport, directory)));

    // An empty panic message is reported as panic_placeholder_message instead of as an empty
    // string.
    const std::pair<std::string, std::string> cases[] = {
        {"worker gave up", "worker gave up"},
        {"", std::string(vonu::crash::panic_placeholder_message)},
    };
    for (const auto& [message, reported] : cases) {
        // Stderr is captured so the test can see the message printed by the hook that was in place
        // before the client's.
        testing::internal::CaptureStderr();
        std::thread([&] {
            vonu::panic::set_thread_name("panicky");
            // The panic ends in a thrown vonu::panic::Panic after both hooks have run, so the
            // thread can be joined normally.
            EXPECT_THROW(crash_client_test::panic_from_helper(message), vonu::panic::Panic);
        }).join();
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_NE(printed.find("thread 'panicky' panicked: "), std::string::npos) << printed;

        // back() picks the newest event, because events from earlier loop cases stay in the
        // transport.
        const json event = transport->payloads("event").back();
        EXPECT_EQ(event["level"], "fatal");
        const json& exception = event["exception"]["values"][0];
        EXPECT_EQ(exception["type"], "panic");
        EXPECT_EQ(exception["value"], reported);
        EXPECT_EQ(exception["mechanism"]["type"], "panic");
        EXPECT_EQ(exception["mechanism"]["handled"], false);
        EXPECT_TRUE(has_function(exception["stacktrace"]["frames"], "crash_client_test::panic_from_helper"));
        EXPECT_FALSE(has_function(exception["stacktrace"]["frames"], "vonu::panic::panic"))
            << "the panic routine itself is trimmed";
        EXPECT_EQ(event["threads"]["values"][0]["name"], "panicky");
        EXPECT_EQ(event["threads"]["values"][0]["crashed"], true);
    }
}

} // namespace

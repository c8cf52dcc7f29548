// The start's one update check as the program runs it: what reaches crash reporting.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "../../unit/app/app_harness.hpp"
#include "../crash/test_http_server.hpp"
#include "crash_reporting.hpp"
#include "updater.hpp"
#include "vonu/crash/crash.hpp"

namespace {

using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

TEST(UpdateCheck, AnUpdaterThatCannotBeBuiltSendsExactlyOneMessage) {
    // A crash record left by another program of this machine would be sent at this start too.
    char cache[] = "/tmp/vonu-update-check-XXXXXX";
    ASSERT_NE(::mkdtemp(cache), nullptr);
    ::setenv("XDG_CACHE_HOME", cache, 1);
    crash_test::TestHttpServer ingest;
    const std::string dsn = "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(ingest.port()) + "/42";
    auto guard = vonu::app::init_crash_reporting(dsn);

    // The harness's configuration lists no update endpoint; its setup hook starts the check.
    std::optional<vonu::test::AppHarness> harness;
    harness.emplace();
    ASSERT_TRUE(ingest.wait_for_requests(1, 60s));
    // The app's end waits for its background work, the check among it; everything the check
    // reported is sent once the queue is flushed after that.
    harness.reset();
    ASSERT_TRUE(vonu::crash::flush(60s));

    const auto requests = ingest.requests();
    std::string all;
    for (const auto& request : requests) {
        all += request.body + "\n----\n";
    }
    ASSERT_EQ(requests.size(), 1u) << all;
    const std::string& body = requests[0].body;
    EXPECT_EQ(count(body, "updater unavailable: Updater does not have any endpoints set."), 1u) << body;
    EXPECT_NE(body.find(R"("level":"error")"), std::string::npos) << body;
    EXPECT_NE(body.find("vonu-desktop@0.0.1"), std::string::npos);
}

TEST(UpdateCheck, NoMessageWithoutCrashReporting) {
    // Nothing is installed: the check still ends quietly.
    vonu::test::AppHarness harness;
    vonu::app::check_for_updates(harness.handle());
    SUCCEED();
}

} // namespace

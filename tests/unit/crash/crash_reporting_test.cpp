#include "crash_reporting.hpp"

#include <vonu/panic/panic.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(CrashReportingStart, ReleaseNameIsPackageNameAtVersionMadeOnce) {
    const std::string& first = vonu::app::init_release_name();
    EXPECT_EQ(first, "vonu-desktop@0.0.1");
    const std::string* from_thread = nullptr;
    std::thread([&] { from_thread = &vonu::app::init_release_name(); }).join();
    EXPECT_EQ(from_thread, &first) << "one process-wide text, reused";
}

TEST(CrashReportingStart, UnparsableDsnPanicsWithInvalidValueForDsn) {
    for (const char* dsn : {"", "not a dsn", "ftp://key@example.com/1", "https://example.com/1"}) {
        SCOPED_TRACE(dsn);
        testing::internal::CaptureStderr();
        try {
            auto guard = vonu::app::init_crash_reporting(dsn);
            ADD_FAILURE() << "the start went on";
        } catch (const vonu::panic::Panic& panic) {
            EXPECT_STREQ(panic.what(), "invalid value for DSN");
        }
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_NE(printed.find("panicked: invalid value for DSN"), std::string::npos) << printed;
        EXPECT_EQ(vonu::crash::current_client(), nullptr);
    }
}

} // namespace

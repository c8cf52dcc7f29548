// Crash reporting for the program: the first thing `run` starts, so that every later panic, on any
// thread, is reported.
//
// Thread-safety: init_release_name may be called from any thread; init_crash_reporting is meant for
// the main thread at process start, before any other thread of the program exists.
#pragma once

#include <vonu/crash/crash.hpp>

#include <string>
#include <string_view>

namespace vonu::app {

// Keeps the client installed while it exists. `run` holds it for the life of the process and never
// lets it go, so the client is never closed and nothing is flushed at exit.
class CrashReportingGuard {
public:
    explicit CrashReportingGuard(crash::ClientGuard guard) noexcept : m_guard(std::move(guard)) {}

    const std::shared_ptr<crash::Client>& client() const noexcept { return m_guard.client(); }

private:
    crash::ClientGuard m_guard;
};

// The release text, package name "@" package version, made on first use and kept until the process
// ends; every call returns the same text.
const std::string& init_release_name();

// Starts the crash-reporting client with the compiled-in DSN and installs it for the whole process.
// Panics with "invalid value for DSN" when the DSN does not parse.
[[nodiscard]] CrashReportingGuard init_crash_reporting();
// The same with another DSN (tests point it at a local ingest server).
[[nodiscard]] CrashReportingGuard init_crash_reporting(std::string_view dsn);

} // namespace vonu::app

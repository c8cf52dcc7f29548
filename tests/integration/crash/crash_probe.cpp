// A small program that starts crash reporting exactly as the application does, then does one thing
// that the integration tests watch from outside: report a message from a worker thread, panic, crash
// on a signal, or just start.
//
// Usage: vonu_crash_probe <mode> <dsn> [argument]
//   message <level> <text>  report <text> at <level> from the worker thread "async-worker"
//   panic <text>            panic with <text> on the thread "worker-7"
//   throw <text>            let an exception with <text> escape the thread "worker-7"
//   crash <kind>            die of a fatal signal on the thread "crasher": segv, abort, bus, ill, fpe
//   start                   start and wait until what the start queued is sent
//   unreachable             start, report ten messages, and end without waiting
//   sessions <text>         like message, but with automatic session tracking on
// Lines "key=value" on standard output tell the test what happened.

#include "crash_reporting.hpp"

#include <vonu/crash/crash.hpp>
#include <vonu/panic/panic.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

// Out of line and not in an anonymous namespace, so that stacks name them.
[[gnu::noinline]] void probe_report_from_worker(const std::string& text, vonu::crash::Level level) {
    auto id = vonu::crash::capture_message(text, level);
    asm volatile("" : : "r"(&id) : "memory");
}

[[gnu::noinline]] void probe_panic_in_worker(const std::string& text) {
    vonu::panic::panic(text);
}

[[gnu::noinline]] void probe_throw_in_worker(const std::string& text) {
    throw std::runtime_error(text);
}

// Read through a volatile so the compiler cannot see the bad address and turn the access into a trap.
volatile std::uintptr_t g_bad_address = 0x10;

// One function per way of dying, without branches, so that no part of them is split off into an
// unnamed cold section.
[[gnu::noinline]] void probe_segv_in_worker() {
    *reinterpret_cast<volatile int*>(g_bad_address) = 1;
    asm volatile("" ::: "memory");
}

[[gnu::noinline]] void probe_abort_in_worker() {
    std::abort();
}

[[gnu::noinline]] void probe_raise_in_worker(int signal_number) {
    std::raise(signal_number);
    asm volatile("" ::: "memory");
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

void run_on_thread(const char* name, const std::function<void()>& work) {
    std::thread([&] {
        vonu::panic::set_thread_name(name);
        std::printf("worker_tid=%d\n", static_cast<int>(::gettid()));
        work();
    }).join();
}

int usage() {
    std::fprintf(stderr, "usage: vonu_crash_probe <mode> <dsn> [argument...]\n");
    return 2;
}

vonu::crash::ClientGuard start_with_sessions(const std::string& dsn) {
    // The application's options with automatic session tracking switched on: shows what the
    // application would send if it tracked sessions.
    vonu::crash::ClientOptions options{
        .dsn = vonu::crash::parse_dsn(dsn).value(),
        .release = vonu::app::init_release_name(),
        .environment = "dev",
        .attach_stacktrace = true,
        .auto_session_tracking = true,
    };
    return vonu::crash::init(std::move(options));
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    vonu::panic::install_terminate_handler();
    if (argc < 3) {
        return usage();
    }
    const std::string mode = argv[1];
    const std::string dsn = argv[2];
    const std::string argument = argc > 3 ? argv[3] : "";

    if (mode == "sessions") {
        auto guard = start_with_sessions(dsn);
        run_on_thread("async-worker", [&] { probe_report_from_worker(argument, vonu::crash::Level::error); });
        std::printf("flushed=%d\n", vonu::crash::flush(5s) ? 1 : 0);
        return 0;
    }

    const auto started = Clock::now();
    auto guard = vonu::app::init_crash_reporting(dsn);
    std::printf("init_ms=%lld\n", elapsed_ms(started));

    if (mode == "message") {
        const auto level = vonu::crash::parse_level(argument).value_or(vonu::crash::Level::error);
        const std::string text = argc > 4 ? argv[4] : "";
        run_on_thread("async-worker", [&] { probe_report_from_worker(text, level); });
        std::printf("flushed=%d\n", vonu::crash::flush(5s) ? 1 : 0);
        return 0;
    }
    if (mode == "panic") {
        run_on_thread("worker-7", [&] { probe_panic_in_worker(argument); });
        return 3; // not reached: the panic ends the process
    }
    if (mode == "throw") {
        run_on_thread("worker-7", [&] { probe_throw_in_worker(argument); });
        return 3;
    }
    if (mode == "crash") {
        run_on_thread("crasher", [&] {
            if (argument == "segv") {
                probe_segv_in_worker();
            } else if (argument == "abort") {
                probe_abort_in_worker();
            } else if (argument == "bus") {
                probe_raise_in_worker(SIGBUS);
            } else if (argument == "ill") {
                probe_raise_in_worker(SIGILL);
            } else if (argument == "fpe") {
                probe_raise_in_worker(SIGFPE);
            }
        });
        return 3;
    }
    if (mode == "start") {
        std::printf("flushed=%d\n", vonu::crash::flush(5s) ? 1 : 0);
        return 0;
    }
    if (mode == "unreachable") {
        const auto capturing = Clock::now();
        for (int i = 0; i < 10; ++i) {
            vonu::crash::capture_message("nobody listens " + std::to_string(i), vonu::crash::Level::error);
        }
        std::printf("capture_ms=%lld\n", elapsed_ms(capturing));
        // Like the application: the guard is never released and nothing is flushed; the process
        // just ends.
        std::exit(0);
    }
    return usage();
}

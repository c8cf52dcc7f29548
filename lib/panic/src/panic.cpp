#include "vonu/panic/panic.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <typeinfo>
#include <unistd.h>

namespace vonu::panic {
namespace {

std::mutex g_hook_mutex;
Hook g_hook; // empty: the default hook

thread_local std::string t_thread_name;
// Set once a panic has run its hook on this thread, so that the terminate handler does not report
// the same failure a second time when the Panic exception is never caught.
thread_local bool t_panic_reported = false;

Hook current_hook() {
    std::lock_guard lock(g_hook_mutex);
    return g_hook ? g_hook : Hook(default_hook);
}

void run_hook(std::string_view message) {
    const std::string name = current_thread_name();
    try {
        current_hook()(PanicInfo{.message = message, .thread_name = name});
    } catch (...) {
        // A hook that throws must not turn one panic into two; the message still goes out.
        default_hook(PanicInfo{.message = message, .thread_name = name});
    }
}

[[noreturn]] void on_terminate() noexcept {
    if (!t_panic_reported) {
        std::string message = "uncaught exception";
        if (auto current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& error) {
                message = error.what();
            } catch (...) {
                message = "uncaught exception of unknown type";
            }
        }
        t_panic_reported = true;
        run_hook(message);
    }
    std::_Exit(panic_exit_status);
}

} // namespace

void default_hook(const PanicInfo& info) {
    const std::string_view text = info.message.empty() ? std::string_view("explicit panic") : info.message;
    std::string line = "thread '";
    line += info.thread_name;
    line += "' panicked: ";
    line += text;
    line += '\n';
    // One write so that lines of panics on several threads do not interleave.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

void panic(std::string message) {
    t_panic_reported = true;
    run_hook(message);
    throw Panic(std::move(message));
}

bool catch_unwind(const std::function<void()>& body) noexcept {
    try {
        body();
        return true;
    } catch (const Panic&) {
        // Reported when it was raised.
    } catch (const std::exception& error) {
        run_hook(error.what());
    } catch (...) {
        run_hook("uncaught exception of unknown type");
    }
    // This thread goes on: a later uncaught failure on it is a new one and must be reported.
    t_panic_reported = false;
    return false;
}

Hook take_hook() {
    std::lock_guard lock(g_hook_mutex);
    Hook previous = g_hook ? std::move(g_hook) : Hook(default_hook);
    g_hook = nullptr;
    return previous;
}

void set_hook(Hook hook) {
    std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(hook);
}

void install_terminate_handler() {
    static std::once_flag once;
    std::call_once(once, [] { std::set_terminate(on_terminate); });
}

void set_thread_name(std::string name) {
    const std::string system_name = name.substr(0, 15);
    pthread_setname_np(pthread_self(), system_name.c_str());
    t_thread_name = std::move(name);
}

std::string current_thread_name() {
    if (!t_thread_name.empty()) {
        return t_thread_name;
    }
    if (::getpid() == ::gettid()) {
        return "main";
    }
    return "<unnamed>";
}

} // namespace vonu::panic

#include "crash_record.hpp"
#include "fatal_signals.hpp"
#include "vonu/crash/client.hpp"
#include "vonu/crash/crash.hpp"
#include "vonu/crash/debug_images.hpp"
#include "vonu/crash/integration.hpp"
#include "vonu/crash/stacktrace.hpp"

#include <vonu/panic/panic.hpp>

#include <cxxabi.h>

#include <algorithm>
#include <mutex>

namespace vonu::crash {
namespace {

bool starts_with_any(std::string_view text, const std::vector<std::string>& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [text](const std::string& prefix) {
        return !prefix.empty() && text.starts_with(prefix);
    });
}

bool has_any_stack(const Event& event) {
    const bool in_exceptions =
        std::any_of(event.exceptions.begin(), event.exceptions.end(),
                    [](const ExceptionInfo& exception) { return exception.stacktrace.has_value(); });
    const bool in_threads =
        std::any_of(event.threads.begin(), event.threads.end(),
                    [](const ThreadInfo& thread) { return thread.stacktrace.has_value(); });
    return in_exceptions || in_threads;
}

// Frames of the reporting machinery itself: this client, the panic routine and the unwinder entry.
bool is_machinery(const Frame& frame, const ClientOptions& options) {
    if (!frame.function) {
        return false;
    }
    const std::string_view function = *frame.function;
    return function.starts_with("vonu::crash::") || function.starts_with("vonu::panic::") ||
           function == "backtrace" || function == "__backtrace" || function == "__GI___backtrace" ||
           starts_with_any(function, options.extra_border_frames);
}

bool is_system_path(std::string_view path) {
    return path.starts_with("/lib/") || path.starts_with("/lib64/") || path.starts_with("/usr/lib/") ||
           path.starts_with("/usr/lib64/");
}

// Library code that may sit between machinery frames (std::function's invoker, the unwinder,
// frames with no name).
bool is_glue(const Frame& frame) {
    if (!frame.function) {
        return true;
    }
    const std::string_view function = *frame.function;
    return function.starts_with("std::") || function.starts_with("__gnu_cxx::") ||
           function.starts_with("__cxa") || function.starts_with("__cxxabiv1::") ||
           function.starts_with("_Unwind") || (frame.package && is_system_path(*frame.package));
}

bool is_library_frame(const Frame& frame) {
    if (frame.package && is_system_path(*frame.package)) {
        return true;
    }
    if (!frame.function) {
        return false;
    }
    const std::string_view function = *frame.function;
    return function.starts_with("std::") || function.starts_with("__gnu_cxx::") ||
           function.starts_with("__cxa") || function.starts_with("_Unwind") ||
           function.starts_with("__libc_") || function == "_start";
}

bool has_function(const Frame& frame, std::initializer_list<std::string_view> names) {
    return frame.function && std::find(names.begin(), names.end(), *frame.function) != names.end();
}

// Where the runtime throws: the frame just outside the innermost of these is the one that threw.
bool is_throw_frame(const Frame& frame) {
    return has_function(frame, {"__cxa_throw", "__cxa_rethrow",
                                "std::rethrow_exception(std::__exception_ptr::exception_ptr)"});
}

bool is_terminate_frame(const Frame& frame) {
    return has_function(frame, {"std::terminate()", "__cxa_call_terminate"}) ||
           (frame.function && frame.function->starts_with("__cxxabiv1::__terminate("));
}

// The demangled type of the exception that is ending the process through std::terminate, when
// that is what `stack` shows; nothing for a panic (or a panic raised inside a catch block).
std::optional<std::string> uncaught_exception_type(const Stacktrace& stack) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr || std::none_of(stack.frames.begin(), stack.frames.end(), is_terminate_frame)) {
        return std::nullopt;
    }
    return demangle(type->name());
}

Event panic_event(const vonu::panic::PanicInfo& info) {
    Event event;
    event.level = Level::fatal;
    const std::uint64_t thread_id = current_thread_id();

    ExceptionInfo exception;
    exception.type = "panic";
    exception.value =
        info.message.empty() ? std::string(panic_placeholder_message) : std::string(info.message);
    exception.thread_id = thread_id;
    exception.mechanism =
        Mechanism{.type = "panic", .handled = false, .description = std::nullopt, .meta = nullptr};
    Stacktrace stack = capture_stacktrace();
    if (auto type = uncaught_exception_type(stack)) {
        // Everything from the runtime's throw inwards is the runtime, the terminate handler and
        // this reporter. An exception that left a noexcept function was unwound up to it: there the
        // runtime's terminate call is the first frame that is not the program's.
        exception.type = std::move(*type);
        auto& frames = stack.frames;
        const auto thrown = std::find_if(frames.rbegin(), frames.rend(), is_throw_frame);
        const auto cut = thrown != frames.rend()
                             ? std::prev(thrown.base())
                             : std::find_if(frames.begin(), frames.end(), is_terminate_frame);
        frames.erase(cut, frames.end());
    }
    exception.stacktrace = std::move(stack);
    event.exceptions.push_back(std::move(exception));

    ThreadInfo thread;
    thread.id = thread_id;
    thread.name = std::string(info.thread_name);
    thread.current = true;
    thread.crashed = true;
    event.threads.push_back(std::move(thread));
    return event;
}

// Reports through whichever client is installed when the panic happens, and waits for the report to
// leave so that it is out before the process ends.
void report_panic(const vonu::panic::PanicInfo& info) noexcept {
    try {
        if (auto client = current_client()) {
            client->capture_event(panic_event(info));
            client->flush(client->options().shutdown_timeout);
        }
    } catch (...) {
        // Reporting must never turn one panic into two.
    }
}

void install_panic_hook_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        vonu::panic::install_terminate_handler();
        vonu::panic::Hook previous = vonu::panic::take_hook();
        vonu::panic::set_hook([previous = std::move(previous)](const vonu::panic::PanicInfo& info) {
            report_panic(info);
            previous(info);
        });
    });
}

} // namespace

bool AttachStacktraceIntegration::process_event(Event& event, const ClientOptions& options) {
    if (!options.attach_stacktrace || !event.exceptions.empty() || has_any_stack(event)) {
        return true;
    }
    ThreadInfo thread;
    thread.id = current_thread_id();
    thread.name = current_thread_name();
    thread.current = true;
    thread.stacktrace = capture_stacktrace();
    event.threads.insert(event.threads.begin(), std::move(thread));
    return true;
}

void process_stacktrace(Stacktrace& stacktrace, const ClientOptions& options) {
    auto& frames = stacktrace.frames;
    if (options.trim_backtraces) {
        // Innermost frames are at the end. Walk outwards past machinery and the glue between it; cut
        // at the outermost machinery frame reached before the program's own code.
        std::optional<std::size_t> cut;
        for (std::size_t i = frames.size(); i-- > 0;) {
            if (is_machinery(frames[i], options)) {
                cut = i;
            } else if (!is_glue(frames[i])) {
                break;
            }
        }
        if (cut) {
            frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(*cut), frames.end());
        }
    }
    for (auto& frame : frames) {
        const std::string_view function =
            frame.function ? std::string_view(*frame.function) : std::string_view{};
        if (frame.function && starts_with_any(function, options.in_app_exclude)) {
            frame.in_app = false;
        } else if (frame.function && starts_with_any(function, options.in_app_include)) {
            frame.in_app = true;
        } else {
            frame.in_app = !is_library_frame(frame);
        }
    }
}

bool ProcessStacktraceIntegration::process_event(Event& event, const ClientOptions& options) {
    std::vector<Frame> frames;
    auto process = [&](std::optional<Stacktrace>& stacktrace) {
        if (stacktrace) {
            process_stacktrace(*stacktrace, options);
            frames.insert(frames.end(), stacktrace->frames.begin(), stacktrace->frames.end());
        }
    };
    for (auto& exception : event.exceptions) {
        process(exception.stacktrace);
    }
    for (auto& thread : event.threads) {
        process(thread.stacktrace);
    }
    if (!event.debug_images && !frames.empty()) {
        event.debug_images = loaded_images_for(frames);
    }
    return true;
}

void PanicIntegration::setup(ClientOptions& options) {
    install_panic_hook_once();
    // Resolved here for the transport too, which keeps its rate limits beside the records.
    if (!options.crash_directory) {
        options.crash_directory = default_crash_directory();
    }
    m_crash_directory = options.crash_directory;
    if (m_crash_directory) {
        const std::optional<std::string_view> environment =
            options.environment ? std::optional<std::string_view>(*options.environment) : std::nullopt;
        install_fatal_signal_handlers(*m_crash_directory, options.release.value_or(""), environment);
    }
}

void PanicIntegration::on_client_started(Client& client) {
    if (m_crash_directory && client.is_enabled()) {
        send_pending_crash_records(*m_crash_directory, client);
    }
}

std::vector<std::shared_ptr<Integration>> default_integrations() {
    return {
        std::make_shared<AttachStacktraceIntegration>(),
        std::make_shared<ContextsIntegration>(),
        std::make_shared<PanicIntegration>(),
        std::make_shared<ProcessStacktraceIntegration>(),
    };
}

} // namespace vonu::crash

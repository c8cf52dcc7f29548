// The program's panic: a failure that nothing can handle.
//
// A panic runs the installed hook (by default: one line "thread '<name>' panicked: <message>" on
// standard error) and then unwinds as a `Panic` exception. A thread that catches it at its top
// (the context-creation thread does) learns that the thread panicked; on any other thread the
// exception reaches std::terminate, which the terminate handler turns into status 101 without
// running the hook a second time. An uncaught exception of any other type is treated as a panic
// with the exception's text.
//
// Thread-safety: every function here may be called from any thread. Hooks run on the panicking
// thread and must not panic themselves.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace vonu::panic {

struct PanicInfo {
    // The panic's text; empty when the panic carried none.
    std::string_view message;
    // The name given with set_thread_name, or "<unnamed>".
    std::string_view thread_name;
};

using Hook = std::function<void(const PanicInfo&)>;

// The exception a panic unwinds with.
class Panic : public std::exception {
public:
    explicit Panic(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// Runs the hook, then throws Panic.
[[noreturn]] void panic(std::string message);

// Runs `body` and keeps whatever it throws from going further: a panic (its hook has already
// run) or any other exception, which is reported through the hook as a panic with the
// exception's text. True when `body` returned normally. For threads that must outlive one
// failed piece of work, such as the workers of a task pool.
bool catch_unwind(const std::function<void()>& body) noexcept;

// Replaces the hook; returns the one that was installed (the default hook if none was set).
Hook take_hook();
void set_hook(Hook hook);

// The hook that prints the panic to standard error.
void default_hook(const PanicInfo& info);

// Installs the terminate handler that reports uncaught exceptions as panics and ends the process
// with status 101. Called once at process start; later calls do nothing.
void install_terminate_handler();

// Names the calling thread for panic messages (and for the system, truncated to 15 bytes).
void set_thread_name(std::string name);
std::string current_thread_name();

// Exit status of a process that ends because of a panic.
inline constexpr int panic_exit_status = 101;

} // namespace vonu::panic

// The program's start: the plugin chain, the context-creation thread and `run`.
#pragma once

#include <functional>

#include "vonu/shell/app.hpp"

namespace vonu::app {

// The shell builder with the fourteen plugins in their fixed order.
shell::Builder make_builder();

// Runs `body` on the context-creation thread (fixed name, 8 MiB stack) and waits for it. A panic
// inside ends the process with status 101 after a one-line message on standard error; failing to
// start the thread panics.
shell::AppContext create_context_on_thread(const std::function<shell::AppContext()>& body);

// Name of the context-creation thread.
inline constexpr std::string_view context_thread_name = "create-generated-context";
inline constexpr std::size_t context_thread_stack = 8u * 1024u * 1024u;

// The process's start; never returns.
[[noreturn]] void run();

} // namespace vonu::app

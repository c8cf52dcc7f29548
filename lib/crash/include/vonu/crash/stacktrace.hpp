// Stacks of the running process, symbolised with what the binaries export (link with -rdynamic to
// name the executable's own functions).
#pragma once

#include "vonu/crash/event.hpp"

#include <cstdint>
#include <string>

namespace vonu::crash {

// The calling thread's stack, outermost caller first. Frames of this function itself are included;
// ProcessStacktraceIntegration trims them.
Stacktrace capture_stacktrace();

// Names the code at `address` in this process. A return address points after its call, so it is
// looked up one byte earlier.
Frame symbolize_address(std::uintptr_t address, bool is_return_address);

// The program's own file, from the kernel ("" when it cannot be read). dladdr and the loader name
// the main program by argv[0] or not at all.
const std::string& executable_path();

// The readable form of a C++ symbol or type name; the name itself when it is not a mangled one.
std::string demangle(const char* name);

// The kernel's id of the calling thread.
std::uint64_t current_thread_id() noexcept;
// The name given through the panic library, else the system's thread name, else "<unnamed>".
std::string current_thread_name();

} // namespace vonu::crash

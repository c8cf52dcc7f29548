// Fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT): a handler made only of async-signal-safe
// calls writes the signal, the faulting thread's raw frame addresses and the process's memory map
// into a file opened in advance, then puts the previous handler back and raises the signal again,
// so the process ends as it would have without us. The next start sends the record.
#pragma once

#include <signal.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace vonu::crash {

// Record files are "crash-<pid>-<random>.record" in the crash directory. The writing process holds
// an exclusive lock on its file for its whole life, so a file that can be locked belongs to a
// process that has ended.
inline constexpr std::string_view record_prefix = "crash-";
inline constexpr std::string_view record_suffix = ".record";

// Once per process: opens this process's record file in `directory` (created with mode 0700) and
// installs the handlers. Later calls do nothing and return what the first one did.
bool install_fatal_signal_handlers(const std::filesystem::path& directory, std::string_view release,
                                   std::optional<std::string_view> environment);

// The record file of this process, when the handlers are installed.
std::optional<std::filesystem::path> own_record_path();

// Writes a complete record to `fd` exactly as the handler does (async-signal-safe). `context` is
// the handler's ucontext_t, or null.
void write_crash_record(int fd, int signal_number, const siginfo_t* info, const void* context) noexcept;

} // namespace vonu::crash

/*
 * Captures the calling thread's stack with backtrace and turns each address, through dladdr, into
 * a frame holding its module path, load base, demangled function name and symbol address. Frames
 * are stored outermost first. Helpers for the executable path, C++ demangling and the current
 * thread's id and name serve the same crash reports.
 */
#include "vonu/crash/stacktrace.hpp"

#include <vonu/panic/panic.hpp>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace vonu::crash {
namespace {

constexpr int max_frames = 128;

} // namespace

const std::string& executable_path() {
    // Resolved once per process; it is empty when /proc/self/exe cannot be read.
    static const std::string path = [] {
        std::error_code error;
        auto resolved = std::filesystem::read_symlink("/proc/self/exe", error);
        return error ? std::string{} : resolved.string();
    }();
    return path;
}

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    // On any failure the name is returned as given, so C symbols pass through unchanged.
    if (status == 0 && demangled) {
        return demangled.get();
    }
    return name;
}

Frame symbolize_address(std::uintptr_t address, bool is_return_address) {
    Frame frame;
    frame.instruction_addr = address;
    // A return address points just past its call and may fall in the next function, so the lookup
    // uses the address minus one. instruction_addr keeps the original address.
    const std::uintptr_t lookup = is_return_address && address > 0 ? address - 1 : address;
    Dl_info info{};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): dladdr takes the address as a pointer.
    if (::dladdr(reinterpret_cast<const void*>(lookup), &info) == 0) {
        return frame;
    }
    // A module name that is not an absolute path is replaced by executable_path(), when that is
    // known.
    if (info.dli_fname != nullptr && info.dli_fname[0] == '/') {
        frame.package = info.dli_fname;
    } else if (!executable_path().empty()) {
        frame.package = executable_path();
    }
    if (info.dli_fbase != nullptr) {
        frame.image_addr = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    }
    // Without a symbol name, the frame keeps only its addresses and module.
    if (info.dli_sname != nullptr) {
        frame.function = demangle(info.dli_sname);
        frame.symbol_addr = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    }
    return frame;
}

Stacktrace capture_stacktrace() {
    std::array<void*, max_frames> addresses{};
    const int count = ::backtrace(addresses.data(), max_frames);
    Stacktrace stacktrace;
    stacktrace.frames.reserve(static_cast<std::size_t>(std::max(count, 0)));
    // backtrace lists the innermost frame first, so walking backwards stores the outermost first.
    // At most 128 frames are captured; on deeper stacks the outermost frames are lost.
    for (int i = count - 1; i >= 0; --i) {
        const auto address = reinterpret_cast<std::uintptr_t>(addresses[static_cast<std::size_t>(i)]);
        // Every entry but the innermost is a return address.
        stacktrace.frames.push_back(symbolize_address(address, i > 0));
    }
    return stacktrace;
}

std::uint64_t current_thread_id() noexcept {
    return static_cast<std::uint64_t>(::gettid());
}

std::string current_thread_name() {
    std::string name = vonu::panic::current_thread_name();
    // The name known to the panic library wins. Only "<unnamed>" falls back to the pthread name,
    // and an empty pthread name keeps "<unnamed>".
    if (name != "<unnamed>") {
        return name;
    }
    std::array<char, 64> buffer{};
    if (::pthread_getname_np(::pthread_self(), buffer.data(), buffer.size()) == 0 && buffer[0] != '\0') {
        return buffer.data();
    }
    return name;
}

} // namespace vonu::crash

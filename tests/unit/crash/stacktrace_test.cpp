/*
 * Tests stack capture and processing. capture_stacktrace records the calling thread's frames with
 * names, package and symbol address, and symbolize_address resolves a single address.
 * process_stacktrace, driven by ClientOptions, trims reporting frames from the innermost end and
 * sets in_app on each frame. The helpers build synthetic stacks from function names, so trimming
 * and in_app can be checked without a real capture.
 */
#include <vonu/crash/integration.hpp>
#include <vonu/crash/stacktrace.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace crash_stack_test {

// noinline keeps this function as a frame of its own. The empty asm, which uses the address of
// stack, gives the function work after the call, so the compiler cannot make it a tail call that
// would drop this frame. The named namespace keeps the demangled name exactly as the test searches
// for it.
[[gnu::noinline]] vonu::crash::Stacktrace capture_here() {
    auto stack = vonu::crash::capture_stacktrace();
    asm volatile("" : : "r"(&stack) : "memory");
    return stack;
}

} // namespace crash_stack_test

namespace {

using vonu::crash::ClientOptions;
using vonu::crash::Frame;
using vonu::crash::Stacktrace;

// Frames without a function name show as "?".
std::vector<std::string> names(const Stacktrace& stack) {
    std::vector<std::string> out;
    for (const auto& frame : stack.frames) {
        out.push_back(frame.function.value_or("?"));
    }
    return out;
}

// The address is incremented before each use, so frames get 0x1010, 0x1020 and so on: each one
// distinct and nonzero. A "?" entry leaves function unset.
Stacktrace stack_of(const std::vector<std::string>& functions) {
    Stacktrace stack;
    std::uintptr_t address = 0x1000;
    for (const auto& function : functions) {
        Frame frame{.instruction_addr = address += 0x10};
        if (function != "?") {
            frame.function = function;
        }
        stack.frames.push_back(frame);
    }
    return stack;
}

// Frames run outermost first, so the caller's index must be lower than capture_stacktrace's. The
// package must name this executable, and a symbol's start must not come after the frame's address.
TEST(CrashStacktrace, CapturesTheCallingThreadOutermostFirstWithNames) {
    const Stacktrace stack = crash_stack_test::capture_here();
    const auto functions = names(stack);
    const auto here = std::find(functions.begin(), functions.end(), "crash_stack_test::capture_here()");
    ASSERT_NE(here, functions.end()) << testing::PrintToString(functions);
    const auto capture = std::find(functions.begin(), functions.end(), "vonu::crash::capture_stacktrace()");
    ASSERT_NE(capture, functions.end());
    EXPECT_LT(here, capture) << "callers come before callees";
    // The iterator distance into the names vector is the same index into frames.
    const auto& frame = stack.frames[static_cast<std::size_t>(here - functions.begin())];
    ASSERT_TRUE(frame.package.has_value());
    EXPECT_EQ(std::filesystem::path(*frame.package), std::filesystem::read_symlink("/proc/self/exe"));
    ASSERT_TRUE(frame.symbol_addr.has_value());
    EXPECT_LE(*frame.symbol_addr, frame.instruction_addr);
}

// Resolving the exact start of a function gives that function, with a symbol address equal to the
// input. An address as low as 0x10 resolves to no function.
TEST(CrashStacktrace, SymbolisesAFunctionAddress) {
    const auto address = reinterpret_cast<std::uintptr_t>(&crash_stack_test::capture_here);
    const Frame frame = vonu::crash::symbolize_address(address, false);
    EXPECT_EQ(frame.function, "crash_stack_test::capture_here()");
    EXPECT_EQ(frame.symbol_addr, address);
    EXPECT_EQ(vonu::crash::symbolize_address(0x10, false).function, std::nullopt);
}

struct TrimCase {
    const char* what;
    std::vector<std::string> frames;
    std::vector<std::string> kept;
    std::vector<std::string> border = {};
    bool trim = true;
};

// Trimming removes, from the innermost end, frames of the crash and panic code, std::function
// plumbing, and unnamed frames among them. It stops at the first frame of the program. Reporting
// frames that sit outward of program code stay. A prefix in extra_border_frames counts as
// reporting code, and trim_backtraces off keeps every frame.
TEST(CrashStacktrace, TrimsReportingMachineryFromTheInnermostEnd) {
    const TrimCase cases[] = {
        {"message capture",
         {"main", "app::work()",
          "vonu::crash::capture_message(std::basic_string_view<char>, vonu::crash::Level)",
          "vonu::crash::Client::capture_event()", "vonu::crash::capture_stacktrace()"},
         {"main", "app::work()"}},
        {"panic through std::function and unnamed frames",
         {"main", "app::work()", "vonu::panic::panic(std::string)", "?",
          "std::_Function_handler<void (vonu::panic::PanicInfo const&), Lambda>::_M_invoke()", "?",
          "vonu::crash::capture_stacktrace()"},
         {"main", "app::work()"}},
        {"no machinery", {"main", "app::a()", "app::b()"}, {"main", "app::a()", "app::b()"}},
        {"machinery below the program's own code",
         {"main", "vonu::crash::Client::capture_event()", "app::callback()"},
         {"main", "vonu::crash::Client::capture_event()", "app::callback()"}},
        {"extra border frames",
         {"main", "app::work()", "reporter::send()", "?"},
         {"main", "app::work()"},
         {"reporter::"}},
        {"trimming off",
         {"main", "app::work()", "vonu::crash::capture_stacktrace()"},
         {"main", "app::work()", "vonu::crash::capture_stacktrace()"},
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClientOptions options;
        options.extra_border_frames = c.border;
        options.trim_backtraces = c.trim;
        Stacktrace stack = stack_of(c.frames);
        vonu::crash::process_stacktrace(stack, options);
        EXPECT_EQ(names(stack), c.kept);
    }
}

// std::thread:: frames count as the program's because they are in in_app_include, and lib:: frames
// do not because of in_app_exclude. The unnamed innermost frame, given a shared-library package,
// does not count either.
TEST(CrashStacktrace, MarksTheProgramsOwnFramesInApp) {
    Stacktrace stack =
        stack_of({"main", "std::thread::_State_impl::_M_run()", "app::work()", "lib::helper()", "?"});
    stack.frames[4].package = "/usr/lib/x86_64-linux-gnu/libc.so.6";
    ClientOptions options;
    options.trim_backtraces = false;
    options.in_app_exclude = {"lib::"};
    options.in_app_include = {"std::thread::"};
    vonu::crash::process_stacktrace(stack, options);
    std::vector<bool> in_app;
    for (const auto& frame : stack.frames) {
        // value() throws if in_app was left unset, so this also checks that every frame got a
        // verdict.
        in_app.push_back(frame.in_app.value());
    }
    EXPECT_EQ(in_app, (std::vector<bool>{true, true, true, false, false}));
}

} // namespace

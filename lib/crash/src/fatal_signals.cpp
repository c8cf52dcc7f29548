#include "fatal_signals.hpp"

#include "vonu/crash/uuid.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace vonu::crash {
namespace {

constexpr std::array<int, 5> fatal_signals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int max_frames = 128;
constexpr std::size_t header_capacity = 2048;
constexpr std::size_t alt_stack_size = 64 * 1024;

// Everything the handler touches is prepared here beforehand; none of it is freed.
std::atomic<int> g_record_fd{-1};
std::atomic<int> g_handling{0};
std::array<char, header_capacity> g_header{};
std::size_t g_header_length = 0;
std::array<struct sigaction, fatal_signals.size()> g_previous{};
alignas(16) std::array<char, alt_stack_size> g_alt_stack{};
std::string* g_record_path = nullptr;
bool g_installed = false;

// Buffered writes with nothing but write(2).
class RecordWriter {
public:
    explicit RecordWriter(int fd) noexcept : m_fd(fd) {}
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;
    ~RecordWriter() { flush(); }

    void text(const char* data, std::size_t size) noexcept {
        for (std::size_t i = 0; i < size; ++i) {
            if (m_used == m_buffer.size()) {
                flush();
            }
            m_buffer[m_used++] = data[i];
        }
    }
    void text(const char* data) noexcept {
        std::size_t size = 0;
        while (data[size] != '\0') {
            ++size;
        }
        text(data, size);
    }
    void decimal(std::uint64_t value) noexcept {
        std::array<char, 24> digits{};
        std::size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0) {
            text(&digits[--count], 1);
        }
    }
    void signed_decimal(std::int64_t value) noexcept {
        if (value < 0) {
            text("-", 1);
            decimal(static_cast<std::uint64_t>(-(value + 1)) + 1);
        } else {
            decimal(static_cast<std::uint64_t>(value));
        }
    }
    void hex(std::uint64_t value) noexcept {
        static constexpr char digits_of[] = "0123456789abcdef";
        std::array<char, 16> digits{};
        std::size_t count = 0;
        do {
            digits[count++] = digits_of[value & 0xFU];
            value >>= 4U;
        } while (value != 0);
        text("0x", 2);
        while (count > 0) {
            text(&digits[--count], 1);
        }
    }
    void flush() noexcept {
        write_all(m_buffer.data(), m_used);
        m_used = 0;
    }
    void write_all(const char* data, std::size_t size) const noexcept {
        while (size > 0) {
            const ssize_t written = ::write(m_fd, data, size);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
    }

private:
    int m_fd;
    std::array<char, 1024> m_buffer{};
    std::size_t m_used = 0;
};

std::uintptr_t program_counter(const void* context) noexcept {
    if (context == nullptr) {
        return 0;
    }
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

void restore_previous_handlers() noexcept {
    for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
        ::sigaction(fatal_signals[i], &g_previous[i], nullptr);
    }
}

extern "C" void on_fatal_signal(int signal_number, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    int expected = 0;
    if (g_handling.compare_exchange_strong(expected, 1)) {
        const int fd = g_record_fd.load();
        if (fd >= 0) {
            write_crash_record(fd, signal_number, info, context);
        }
    } else {
        // Another thread is writing its record; it ends the process when done.
        timespec pause{0, 10'000'000};
        for (int i = 0; i < 300; ++i) {
            ::nanosleep(&pause, nullptr);
        }
    }
    restore_previous_handlers();
    // The signal is blocked while we run; it is delivered to the previous handler (or the default
    // action) as soon as this handler returns. A fault would also simply repeat.
    ::raise(signal_number);
    errno = saved_errno;
}

void remove_own_record_at_exit() {
    const int fd = g_record_fd.exchange(-1);
    if (fd < 0 || g_handling.load() != 0) {
        return;
    }
    if (g_record_path != nullptr) {
        ::unlink(g_record_path->c_str());
    }
    ::close(fd);
}

std::string single_line(std::string_view text) {
    std::string out(text.substr(0, 512));
    for (char& c : out) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return out;
}

bool prepare_record_file(const std::filesystem::path& directory) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error || !std::filesystem::is_directory(directory, error)) {
        return false;
    }
    // Created under a name the scan ignores, and only renamed once it is locked, so no other
    // process can mistake it for the record of an ended run.
    const std::string stem =
        std::string(record_prefix) + std::to_string(::getpid()) + "-" + Uuid::random().simple().substr(0, 12);
    const std::filesystem::path temporary = directory / (stem + ".tmp");
    const std::filesystem::path final_path = directory / (stem + std::string(record_suffix));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(temporary.c_str(), final_path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        ::close(fd);
        return false;
    }
    g_record_path = new std::string(final_path.string());
    g_record_fd.store(fd);
    return true;
}

void prepare_header(std::string_view release, std::optional<std::string_view> environment) {
    std::string header = "vonu-crash-record 1\n";
    if (!release.empty()) {
        header += "release " + single_line(release) + "\n";
    }
    if (environment) {
        header += "environment " + single_line(*environment) + "\n";
    }
    header.resize(std::min(header.size(), g_header.size()));
    std::copy(header.begin(), header.end(), g_header.begin());
    g_header_length = header.size();
}

void install_alternate_stack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
        return; // someone else already gave this thread one
    }
    stack_t stack{};
    stack.ss_sp = g_alt_stack.data();
    stack.ss_size = g_alt_stack.size();
    stack.ss_flags = 0;
    ::sigaltstack(&stack, nullptr);
}

} // namespace

void write_crash_record(int fd, int signal_number, const siginfo_t* info, const void* context) noexcept {
    RecordWriter out(fd);
    out.text(g_header_length > 0 ? g_header.data() : "vonu-crash-record 1\n",
             g_header_length > 0 ? g_header_length : 20);
    out.text("signal ");
    out.decimal(static_cast<std::uint64_t>(signal_number));
    out.text("\ncode ");
    out.signed_decimal(info != nullptr ? info->si_code : 0);
    out.text("\naddress ");
    out.hex(info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
    const std::uintptr_t pc = program_counter(context);
    out.text("\npc ");
    out.hex(pc);
    out.text("\ntid ");
    out.decimal(static_cast<std::uint64_t>(::gettid()));
    std::array<char, 17> name{};
    if (::prctl(PR_GET_NAME, name.data(), 0, 0, 0) == 0) {
        out.text("\nthread ");
        for (std::size_t i = 0; i < 16 && name[i] != '\0'; ++i) {
            out.text(name[i] == '\n' ? " " : &name[i], 1);
        }
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    out.text("\ntime ");
    out.decimal(static_cast<std::uint64_t>(now.tv_sec));
    out.text(" ");
    out.decimal(static_cast<std::uint64_t>(now.tv_nsec));
    out.text("\n");
    // On disk before unwinding, which may itself fault on a broken stack.
    out.flush();

    std::array<void*, max_frames> frames{};
    const int count = ::backtrace(frames.data(), max_frames);
    for (int i = 0; i < count; ++i) {
        out.text("frame ");
        out.hex(reinterpret_cast<std::uintptr_t>(frames[static_cast<std::size_t>(i)]));
        out.text("\n");
    }

    // The memory map lets the next start find which module and offset each address had here.
    out.text("maps\n");
    out.flush();
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        std::array<char, 4096> chunk{};
        for (;;) {
            const ssize_t got = ::read(maps, chunk.data(), chunk.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            out.write_all(chunk.data(), static_cast<std::size_t>(got));
        }
        ::close(maps);
    }
    out.text("end\n");
    out.flush();
}

bool install_fatal_signal_handlers(const std::filesystem::path& directory, std::string_view release,
                                   std::optional<std::string_view> environment) {
    static std::once_flag once;
    std::call_once(once, [&] {
        if (!prepare_record_file(directory)) {
            return;
        }
        prepare_header(release, environment);
        // The first backtrace loads the unwinder, which allocates; never let that happen in the handler.
        std::array<void*, 4> warm_up{};
        ::backtrace(warm_up.data(), static_cast<int>(warm_up.size()));
        install_alternate_stack();

        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (const int signal_number : fatal_signals) {
            sigaddset(&action.sa_mask, signal_number);
        }
        for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
            ::sigaction(fatal_signals[i], &action, &g_previous[i]);
        }
        std::atexit(remove_own_record_at_exit);
        g_installed = true;
    });
    return g_installed;
}

std::optional<std::filesystem::path> own_record_path() {
    if (!g_installed || g_record_path == nullptr) {
        return std::nullopt;
    }
    return std::filesystem::path(*g_record_path);
}

} // namespace vonu::crash

/*
 * Writes a text crash record from a fatal-signal handler into a file prepared at install time.
 * install_fatal_signal_handlers runs once: it creates and locks the file, builds the header, loads
 * the unwinder, gives the calling thread an alternate stack and installs on_fatal_signal. Only the
 * first crashing thread calls write_crash_record. It emits signal facts, frames, ImageScanner's
 * "image" lines and a raw copy of /proc/self/maps through RecordWriter, using write, open, read
 * and close. The signal then goes back to the previous handler. A normal exit deletes the file.
 */
#include "fatal_signals.hpp"

#include "elf_image.hpp"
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
// Frames captured per crash; the frames array holds one more slot for the program counter.
constexpr int max_frames = 128;
constexpr std::size_t header_capacity = 2048;
constexpr std::size_t alt_stack_size = 64 * 1024;

// Everything the handler touches is prepared here beforehand; none of it is freed.
std::atomic<int> g_record_fd{-1};
// Set to 1 by the first thread to enter the handler; it also tells the exit hook to keep the file.
std::atomic<int> g_handling{0};
// Header text from prepare_header; not NUL-terminated, so g_header_length gives its size.
std::array<char, header_capacity> g_header{};
std::size_t g_header_length = 0;
// The replaced actions, indexed like fatal_signals, put back before the signal is raised again.
std::array<struct sigaction, fatal_signals.size()> g_previous{};
alignas(16) std::array<char, alt_stack_size> g_alt_stack{};
// Heap copy of the final record path, kept for the life of the process.
std::string* g_record_path = nullptr;
bool g_installed = false;

// Buffered writes with nothing but write(2).
class RecordWriter {
public:
    explicit RecordWriter(int fd) noexcept : m_fd(fd) {}
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;
    ~RecordWriter() { flush(); }

    // Bytes go into the 1 KiB buffer, which is flushed each time it fills, so fd receives them in
    // order.
    void text(const char* data, std::size_t size) noexcept {
        for (std::size_t i = 0; i < size; ++i) {
            if (m_used == m_buffer.size()) {
                flush();
            }
            m_buffer[m_used++] = data[i];
        }
    }
    // Length counted by hand, without strlen.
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
            // Digits come out least significant first and are printed in reverse; the largest
            // 64-bit value needs 20 slots.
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
            // Negated as -(value+1)+1 so the lowest int64 value does not overflow: -5 becomes 4 +
            // 1 = 5.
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
        // Example: 0x1a leaves digits 'a','1', printed as "0x1a"; zero prints "0x0".
        text("0x", 2);
        while (count > 0) {
            text(&digits[--count], 1);
        }
    }
    void flush() noexcept {
        write_all(m_buffer.data(), m_used);
        m_used = 0;
    }
    // Retries after EINTR and after short writes; any other error drops the rest without a report.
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

// Reads the interrupted instruction address from the signal context on x86-64 and AArch64; a null
// context or another target gives 0.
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

// One line of /proc/self/maps, as far as the image scan needs it.
struct MapsLine {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::uint64_t offset = 0;
    std::uint64_t inode = 0;
    std::array<char, 16> device{};
    bool readable = false;
    bool executable = false;
};

// Parses lowercase hex up to stop and steps past it; fails on an empty field, a character outside
// 0-9a-f, or no stop before end. Example: "7f00-" with stop '-' gives 0x7f00.
bool parse_hex_field(const char*& at, const char* end, char stop, std::uint64_t& value) noexcept {
    value = 0;
    const char* const begin = at;
    while (at < end && *at != stop) {
        const char c = *at;
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else {
            return false;
        }
        value = value * 16 + digit;
        ++at;
    }
    if (at == begin || at == end) {
        return false;
    }
    ++at;
    return true;
}

// "start-end perms offset device inode path"; only the fields before the path are read.
bool parse_maps_line(const char* at, const char* end, MapsLine& line) noexcept {
    std::uint64_t value = 0;
    if (!parse_hex_field(at, end, '-', value)) {
        return false;
    }
    line.start = static_cast<std::uintptr_t>(value);
    if (!parse_hex_field(at, end, ' ', value)) {
        return false;
    }
    line.end = static_cast<std::uintptr_t>(value);
    // The perms field is four characters and a space, e.g. "r-xp ", of which only r and x are
    // kept.
    if (end - at < 5) {
        return false;
    }
    line.readable = at[0] == 'r';
    line.executable = at[2] == 'x';
    at += 5;
    if (!parse_hex_field(at, end, ' ', line.offset)) {
        return false;
    }
    line.device = {};
    // Device text longer than 15 characters is cut, so the last slot stays NUL and comparisons run
    // over the fixed array.
    for (std::size_t i = 0; at < end && *at != ' '; ++at, ++i) {
        if (i + 1 < line.device.size()) {
            line.device[i] = *at;
        }
    }
    if (at == end) {
        return false;
    }
    ++at;
    line.inode = 0;
    // The inode is decimal and ends at the first non-digit.
    for (; at < end && *at >= '0' && *at <= '9'; ++at) {
        line.inode = line.inode * 10 + static_cast<std::uint64_t>(*at - '0');
    }
    // Empty or inverted ranges count as unparsed.
    return line.end > line.start;
}

// Walks the memory map and writes an "image <start> <size> <build id>" line for each ELF object
// that holds one of `addresses`: its build id and extent are read from its headers in memory,
// which the mapping of its file offset 0 keeps readable.
class ImageScanner {
public:
    ImageScanner(RecordWriter& out, const void* const* addresses, std::size_t count) noexcept
        : m_out(out), m_addresses(addresses), m_count(count) {}

    // Lines longer than 256 characters are truncated; the rest is dropped up to the next newline.
    void take(const char* data, std::size_t size) noexcept {
        for (std::size_t i = 0; i < size; ++i) {
            if (data[i] == '\n') {
                line_done();
            } else if (m_used < m_line.size()) {
                m_line[m_used++] = data[i];
            }
        }
    }

private:
    void line_done() noexcept {
        MapsLine line;
        const bool parsed = parse_maps_line(m_line.data(), m_line.data() + m_used, line);
        m_used = 0;
        // Inode 0 marks a mapping with no file behind it, so it is skipped.
        if (!parsed || line.inode == 0) {
            return;
        }
        // A mapping of offset 0 starts a new file; describe_mapped_elf may read only its range, so
        // an unreadable one disables the file.
        if (line.offset == 0) {
            m_file = line;
            m_have_file = line.readable;
        }
        // Later mappings are tied to that file by inode and device.
        const bool same_file = m_have_file && line.inode == m_file.inode && same_device(line, m_file);
        // Only an executable mapping of the current file that holds a captured address leads to
        // output, and m_written stops the same file being handled twice in a row.
        if (!same_file || !line.executable || m_file.start == m_written || !holds_an_address(line)) {
            return;
        }
        // Marked before the headers are read, so a file that cannot be described is not retried
        // for its other mappings.
        m_written = m_file.start;
        ElfImage image;
        // Objects without a build id produce no line.
        if (!describe_mapped_elf(m_file.start, m_file.end, image) || image.build_id_size == 0) {
            return;
        }
        m_out.text("image ");
        m_out.hex(image.image_addr);
        m_out.text(" ");
        m_out.hex(image.image_size);
        m_out.text(" ");
        static constexpr char digits_of[] = "0123456789abcdef";
        for (std::size_t i = 0; i < image.build_id_size; ++i) {
            // Each byte becomes two lowercase hex digits, e.g. 0x3c as "3c".
            const char pair[2] = {digits_of[image.build_id[i] >> 4U], digits_of[image.build_id[i] & 0xFU]};
            m_out.text(pair, 2);
        }
        m_out.text("\n");
    }

    static bool same_device(const MapsLine& a, const MapsLine& b) noexcept {
        for (std::size_t i = 0; i < a.device.size(); ++i) {
            if (a.device[i] != b.device[i]) {
                return false;
            }
        }
        return true;
    }

    bool holds_an_address(const MapsLine& line) const noexcept {
        for (std::size_t i = 0; i < m_count; ++i) {
            const auto address = reinterpret_cast<std::uintptr_t>(m_addresses[i]);
            // A return address may sit just past its call, at the very end of the mapping.
            if (address >= line.start && address <= line.end) {
                return true;
            }
        }
        return false;
    }

    RecordWriter& m_out;
    const void* const* m_addresses;
    std::size_t m_count;
    std::array<char, 256> m_line{};
    std::size_t m_used = 0;
    MapsLine m_file;
    bool m_have_file = false;
    // Start of the last file that was handled.
    std::uintptr_t m_written = 0;
};

// Hands /proc/self/maps to `take` chunk by chunk, with nothing but open/read/close.
template <typename Take>
void copy_maps(Take&& take) noexcept {
    // Each call reads the map from the beginning; if it cannot be opened, nothing is passed on.
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) {
        return;
    }
    std::array<char, 4096> chunk{};
    for (;;) {
        const ssize_t got = ::read(maps, chunk.data(), chunk.size());
        // Interrupted reads are retried; end of file or any other error ends the copy.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        take(chunk.data(), static_cast<std::size_t>(got));
    }
    ::close(maps);
}

void restore_previous_handlers() noexcept {
    for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
        ::sigaction(fatal_signals[i], &g_previous[i], nullptr);
    }
}

extern "C" void on_fatal_signal(int signal_number, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    int expected = 0;
    // Only the first thread to get here writes; any later one waits instead.
    if (g_handling.compare_exchange_strong(expected, 1)) {
        const int fd = g_record_fd.load();
        if (fd >= 0) {
            write_crash_record(fd, signal_number, info, context);
        }
    } else {
        // Another thread is writing its record; it ends the process when done.
        timespec pause{0, 10'000'000};
        // 300 pauses of 10 ms cap the wait at about 3 seconds, after which this thread raises its
        // own signal too.
        for (int i = 0; i < 300; ++i) {
            ::nanosleep(&pause, nullptr);
        }
    }
    restore_previous_handlers();
    // The signal is blocked while we run; it is delivered to the previous handler (or the default
    // action) as soon as this handler returns. A fault would also simply repeat.
    ::raise(signal_number);
    // Put back for the case where the raised signal does not end the process and this handler
    // returns.
    errno = saved_errno;
}

void remove_own_record_at_exit() {
    // Swapping in -1 first means a handler that runs later finds no descriptor and writes nothing.
    const int fd = g_record_fd.exchange(-1);
    // A nonzero g_handling means a crash record was started, so the file is kept.
    if (fd < 0 || g_handling.load() != 0) {
        return;
    }
    if (g_record_path != nullptr) {
        ::unlink(g_record_path->c_str());
    }
    ::close(fd);
}

std::string single_line(std::string_view text) {
    // Cut to 512 bytes with line breaks turned into spaces, so each value stays on its one header
    // line.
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
    // Errors land in error instead of throwing; the directory must exist afterwards.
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
    // O_EXCL and O_NOFOLLOW refuse an existing file or symlink at the temporary name; mode 0600
    // leaves it to its owner.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    // The lock lasts while fd is open, which is until exit; if locking or renaming fails, the
    // temporary file is removed.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(temporary.c_str(), final_path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        ::close(fd);
        return false;
    }
    // Path and descriptor are published only after the rename has worked.
    g_record_path = new std::string(final_path.string());
    g_record_fd.store(fd);
    return true;
}

void prepare_header(std::string_view release, std::optional<std::string_view> environment) {
    std::string header = "vonu-crash-record 1\n";
    // Fixed now, so that every attempt to send this record names the same event.
    header += "event_id " + Uuid::random().simple() + "\n";
    if (!release.empty()) {
        header += "release " + single_line(release) + "\n";
    }
    if (environment) {
        header += "environment " + single_line(*environment) + "\n";
    }
    // Cut to the 2048-byte buffer when release and environment are very long.
    header.resize(std::min(header.size(), g_header.size()));
    std::copy(header.begin(), header.end(), g_header.begin());
    g_header_length = header.size();
}

void install_alternate_stack() {
    stack_t current{};
    // Affects only the calling thread; a thread that already has an enabled alternate stack keeps
    // it.
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
        return; // someone else already gave this thread one
    }
    stack_t stack{};
    // With SA_ONSTACK the handler runs on this static buffer, so it can still run when the
    // ordinary stack is used up.
    stack.ss_sp = g_alt_stack.data();
    stack.ss_size = g_alt_stack.size();
    stack.ss_flags = 0;
    ::sigaltstack(&stack, nullptr);
}

} // namespace

// Lines are "key value": header, signal, code, address, pc, tid, thread when known, time, then
// frame lines, image lines, the map copy and "end".
void write_crash_record(int fd, int signal_number, const siginfo_t* info, const void* context) noexcept {
    RecordWriter out(fd);
    // The fallback is the 20-character first line, used when no header was prepared.
    out.text(g_header_length > 0 ? g_header.data() : "vonu-crash-record 1\n",
             g_header_length > 0 ? g_header_length : 20);
    out.text("signal ");
    out.decimal(static_cast<std::uint64_t>(signal_number));
    out.text("\ncode ");
    // si_code can be negative, hence the signed form.
    out.signed_decimal(info != nullptr ? info->si_code : 0);
    out.text("\naddress ");
    out.hex(info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
    const std::uintptr_t pc = program_counter(context);
    out.text("\npc ");
    out.hex(pc);
    out.text("\ntid ");
    out.decimal(static_cast<std::uint64_t>(::gettid()));
    // The kernel name is at most 16 bytes including its NUL; the extra zeroed slot keeps the copy
    // terminated.
    std::array<char, 17> name{};
    if (::prctl(PR_GET_NAME, name.data(), 0, 0, 0) == 0) {
        out.text("\nthread ");
        for (std::size_t i = 0; i < 16 && name[i] != '\0'; ++i) {
            // A newline in the thread name becomes a space so the record keeps one field per line.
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

    // One slot more than the unwinder fills, for the program counter.
    std::array<void*, max_frames + 1> frames{};
    // backtrace fills at most max_frames slots, which leaves the last one free.
    const int count = ::backtrace(frames.data(), max_frames);
    for (int i = 0; i < count; ++i) {
        out.text("frame ");
        out.hex(reinterpret_cast<std::uintptr_t>(frames[static_cast<std::size_t>(i)]));
        out.text("\n");
    }
    // A failed backtrace counts as 0 frames, so addresses ends at least 1, holding the program
    // counter.
    std::size_t addresses = static_cast<std::size_t>(count > 0 ? count : 0);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): kept with the frames, which are pointers.
    frames[addresses++] = reinterpret_cast<void*>(pc);
    out.flush();

    // The build ids of the objects the frames point into, while those objects are still mapped.
    ImageScanner images(out, frames.data(), addresses);
    copy_maps([&images](const char* data, std::size_t size) { images.take(data, size); });

    // The memory map lets the next start find which module and offset each address had here.
    out.text("maps\n");
    // Flushed before write_all, which goes around the buffer, so "maps" comes before the copied
    // map.
    out.flush();
    copy_maps([&out](const char* data, std::size_t size) { out.write_all(data, size); });
    // "end" marks a record that was written to completion.
    out.text("end\n");
    out.flush();
}

bool install_fatal_signal_handlers(const std::filesystem::path& directory, std::string_view release,
                                   std::optional<std::string_view> environment) {
    static std::once_flag once;
    // A failed first attempt is final: later calls skip the lambda and keep returning false.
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
        // SA_SIGINFO passes siginfo and context; SA_ONSTACK uses the alternate stack where the
        // thread has one.
        action.sa_sigaction = on_fatal_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        // All five signals are blocked while the handler runs, so a second fatal signal waits
        // until it returns.
        sigemptyset(&action.sa_mask);
        for (const int signal_number : fatal_signals) {
            sigaddset(&action.sa_mask, signal_number);
        }
        // Previous actions are saved in fatal_signals order for restore_previous_handlers.
        for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
            ::sigaction(fatal_signals[i], &action, &g_previous[i]);
        }
        // Registered only after the handlers are in place.
        std::atexit(remove_own_record_at_exit);
        g_installed = true;
    });
    return g_installed;
}

std::optional<std::filesystem::path> own_record_path() {
    // Empty until installation has succeeded.
    if (!g_installed || g_record_path == nullptr) {
        return std::nullopt;
    }
    return std::filesystem::path(*g_record_path);
}

} // namespace vonu::crash

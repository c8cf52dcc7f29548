/*
 * Reads the crash records that earlier runs left after a fatal signal, turns each into a fatal
 * event and hands it to the client for sending. send_pending_crash_records lists the matching
 * files in sorted order, skips this process's own record, then opens each and takes an exclusive
 * lock without blocking. It reads the file with read_record, parses it with parse_crash_record and
 * builds the event with event_from_record. Frames are named by turning each address into a file
 * offset through the crashed process's maps, then finding that offset in this process's own maps,
 * which are read once per call. The locked file is shared with the send callback, which deletes it
 * only on delivery; the last owner closes it, and closing releases the lock.
 */
#include "crash_record.hpp"

#include "fatal_signals.hpp"
#include "vonu/crash/client.hpp"
#include "vonu/crash/debug_images.hpp"
#include "vonu/crash/stacktrace.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>

namespace vonu::crash {
namespace {

// A record larger than this is not read at all, so read_record gives nothing and the file is
// removed as unparseable.
constexpr std::size_t max_record_size = 16 * 1024 * 1024;
// At most this many records are handed to the client per call, taken in sorted-path order; the
// rest stay in place for a later call.
constexpr std::size_t max_records_per_start = 16;
// Caps both the frames and the images kept from one record; lines past the cap are dropped
// silently.
constexpr std::size_t max_record_frames = 256;

// Parses an unsigned decimal number, or a hexadecimal one after a "0x" prefix; the whole text must
// be consumed. For example, "0x1f" gives 31, while "12 ", "0x" alone and values that overflow 64
// bits give nothing.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    int base = 10;
    if (text.starts_with("0x")) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Signed decimal only: "-6" gives -6, while empty text, trailing characters or overflow give
// nothing.
std::optional<std::int64_t> parse_signed(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Decodes an even-length hex string of at most 128 digits (64 bytes), two digits per byte, so
// "0aff" gives {0x0a, 0xff}. A pair that is not two hex digits rejects the whole string.
std::optional<std::vector<std::uint8_t>> parse_build_id(std::string_view text) {
    if (text.empty() || text.size() % 2 != 0 || text.size() > 128) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto [end, error] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, bytes[i], 16);
        if (error != std::errc{} || end != text.data() + 2 * i + 2) {
            return std::nullopt;
        }
    }
    return bytes;
}

// A uuid written as plain hex with no dashes; any byte count other than exactly the size of Uuid's
// bytes gives nothing.
std::optional<Uuid> parse_simple_uuid(std::string_view text) {
    const auto bytes = parse_build_id(text);
    Uuid uuid;
    if (!bytes || bytes->size() != uuid.bytes.size()) {
        return std::nullopt;
    }
    std::copy(bytes->begin(), bytes->end(), uuid.bytes.begin());
    return uuid;
}

// Splits off the text up to the next newline and advances past that newline; the last line may
// lack one. An empty view yields an empty line.
std::string_view next_line(std::string_view& text) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return line;
}

// Skips leading spaces, then returns the characters up to the next space, leaving that space in
// `text` for the next call to skip. Only spaces separate fields, not tabs.
std::string_view next_field(std::string_view& text) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    const auto end = text.find(' ');
    const std::string_view field = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    return field;
}

// Returns the first mapping whose half-open range [start, end) holds the address, or null.
const Mapping* find_mapping(const std::vector<Mapping>& maps, std::uintptr_t address) {
    for (const auto& mapping : maps) {
        if (address >= mapping.start && address < mapping.end) {
            return &mapping;
        }
    }
    return nullptr;
}

// Estimates where the object's file begins in memory: the mapping's start minus its file offset
// (clamped at zero), lowered to the start of any mapping of the same path and inode at offset 0.
// For example, a mapping at 0x7f0000401000 with offset 0x1000 gives 0x7f0000400000.
std::uintptr_t module_base(const std::vector<Mapping>& maps, const Mapping& of) {
    std::uintptr_t base = of.start - std::min<std::uintptr_t>(of.start, of.offset);
    for (const auto& mapping : maps) {
        if (mapping.path == of.path && mapping.inode == of.inode && mapping.offset == 0) {
            base = std::min(base, mapping.start);
        }
    }
    return base;
}

// Builds a frame for an address taken from the crashed process; mappings with no absolute path,
// such as anonymous memory or [stack], get only the raw address.
Frame symbolize_foreign(std::uintptr_t address, bool is_return_address,
                        const std::vector<Mapping>& crashed_maps, const std::vector<Mapping>& current_maps) {
    Frame frame;
    frame.instruction_addr = address;
    // A return address points past its call, so one byte earlier is looked up to stay inside the
    // calling instruction's mapping.
    const std::uintptr_t lookup = is_return_address && address > 0 ? address - 1 : address;
    const Mapping* crashed = find_mapping(crashed_maps, lookup);
    if (crashed == nullptr || crashed->path.empty() || crashed->path.front() != '/') {
        return frame;
    }
    frame.package = crashed->path;
    frame.image_addr = module_base(crashed_maps, *crashed);
    // The offset inside the file: lookup 0x5000 in a mapping that starts at 0x4000 with offset
    // 0x2000 gives 0x3000.
    const std::uint64_t file_offset = lookup - crashed->start + crashed->offset;
    // Only a mapping of the same path and inode that covers that file offset is used, and the
    // first such match ends the search whether or not it yields a name.
    for (const auto& mapping : current_maps) {
        if (mapping.path != crashed->path || mapping.inode != crashed->inode ||
            file_offset < mapping.offset || file_offset - mapping.offset >= mapping.end - mapping.start) {
            continue;
        }
        const std::uintptr_t local = mapping.start + (file_offset - mapping.offset);
        const Frame here = symbolize_address(local, false);
        if (here.function) {
            frame.function = here.function;
            if (here.symbol_addr && *here.symbol_addr <= local) {
                // The symbol's start is moved into the crashed process's address space by keeping
                // its distance from the address: local 0x1234 with a symbol at 0x1200 puts
                // symbol_addr 0x34 below lookup.
                frame.symbol_addr = lookup - (local - *here.symbol_addr);
            }
        }
        break;
    }
    return frame;
}

// Reads this process's map whole; a file that cannot be read gives an empty string and so no
// mappings.
std::string read_current_maps() {
    std::ifstream in("/proc/self/maps");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// An open, locked record file; closed (and the lock released) when the last owner lets go.
struct ClaimedRecord {
    int fd = -1;
    std::filesystem::path path;
    ClaimedRecord(int descriptor, std::filesystem::path file) : fd(descriptor), path(std::move(file)) {}
    // Not copyable, so the descriptor is closed once; callers share a single instance through
    // shared_ptr.
    ClaimedRecord(const ClaimedRecord&) = delete;
    ClaimedRecord& operator=(const ClaimedRecord&) = delete;
    ~ClaimedRecord() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Unlinks by path while the descriptor, and with it the lock, stays open until destruction.
    void remove() const { ::unlink(path.c_str()); }
};

// Reads a whole regular file sized by fstat, refusing non-regular files and anything over
// max_record_size. pread is repeated until the buffer is filled; end of file or an error stops the
// loop, and the text is cut to what was read.
std::optional<std::string> read_record(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::size_t>(info.st_size) > max_record_size) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got =
            ::pread(fd, text.data() + filled, text.size() - filled, static_cast<off_t>(filled));
        if (got <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
    return text;
}

} // namespace

// Only the five listed signals have names; any other number yields text such as "signal 13".
std::string signal_name(int signal_number) {
    switch (signal_number) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "signal " + std::to_string(signal_number);
    }
}

std::string signal_description(int signal_number) {
    switch (signal_number) {
    case SIGSEGV:
        return "Segmentation fault";
    case SIGBUS:
        return "Bus error";
    case SIGILL:
        return "Illegal instruction";
    case SIGFPE:
        return "Floating-point exception";
    case SIGABRT:
        return "Aborted";
    default:
        return "Fatal signal " + std::to_string(signal_number);
    }
}

// Parses maps lines: address range, permissions, offset, device, inode, then the path (empty for
// anonymous mappings). The range and offset are hex without a prefix, so "0x" is prepended; the
// inode is decimal. Lines that fail to parse, or whose end is not above their start, are skipped.
std::vector<Mapping> parse_maps(std::string_view text) {
    std::vector<Mapping> maps;
    while (!text.empty()) {
        std::string_view line = next_line(text);
        const std::string_view range = next_field(line);
        next_field(line); // permissions
        const std::string_view offset = next_field(line);
        next_field(line); // device
        const std::string_view inode = next_field(line);
        // Only the padding before the path is dropped; spaces inside the path are kept.
        while (!line.empty() && line.front() == ' ') {
            line.remove_prefix(1);
        }
        const auto dash = range.find('-');
        if (dash == std::string_view::npos) {
            continue;
        }
        auto start = parse_number("0x" + std::string(range.substr(0, dash)));
        auto end = parse_number("0x" + std::string(range.substr(dash + 1)));
        auto file_offset = parse_number("0x" + std::string(offset));
        auto node = parse_number(inode);
        if (!start || !end || !file_offset || !node || *end <= *start) {
            continue;
        }
        maps.push_back(Mapping{static_cast<std::uintptr_t>(*start), static_cast<std::uintptr_t>(*end),
                               *file_offset, *node, std::string(line)});
    }
    return maps;
}

// Reads the versioned text format: a header line, key-value lines split at the first space, then a
// "maps" line after which the rest of the text is the crashed maps. Unknown keys are ignored, and
// most malformed values fall back to zero or nil. Later duplicate keys overwrite earlier ones,
// except frame and image, which accumulate.
std::optional<CrashRecord> parse_crash_record(std::string_view text) {
    if (next_line(text) != "vonu-crash-record 1") {
        return std::nullopt;
    }
    CrashRecord record;
    bool have_signal = false;
    while (!text.empty()) {
        std::string_view line = next_line(text);
        if (line == "maps") {
            // The maps section counts as complete only if the text ends exactly in "\nend\n", and
            // the maps then keep their final newline. "end\n" alone means complete with no maps.
            // Anything else is kept whole as a truncated map, with complete left false.
            const auto end_marker = text.rfind("\nend\n");
            if (end_marker != std::string_view::npos && end_marker + 5 == text.size()) {
                record.maps = std::string(text.substr(0, end_marker + 1));
                record.complete = true;
            } else if (text == "end\n") {
                record.complete = true;
            } else {
                record.maps = std::string(text);
            }
            break;
        }
        const auto space = line.find(' ');
        const std::string_view key = line.substr(0, space);
        const std::string_view value =
            space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
        if (key == "event_id") {
            // A malformed id becomes the nil Uuid rather than failing the record.
            record.event_id = parse_simple_uuid(value).value_or(Uuid{});
        } else if (key == "image") {
            std::string_view rest = value;
            // An image line is "<start> <size> <build id>"; it is kept only if all three parse and
            // the cap is not yet reached.
            const auto start = parse_number(next_field(rest));
            const auto size = parse_number(next_field(rest));
            const std::string_view build_id = next_field(rest);
            if (start && size && parse_build_id(build_id) && record.images.size() < max_record_frames) {
                record.images.push_back(
                    RecordedImage{static_cast<std::uintptr_t>(*start), *size, std::string(build_id)});
            }
        } else if (key == "release") {
            record.release = std::string(value);
        } else if (key == "environment") {
            record.environment = std::string(value);
        } else if (key == "signal") {
            // Signal numbers of 128 and above are ignored, and without any valid signal line the
            // whole record is rejected.
            if (auto number = parse_number(value); number && *number < 128) {
                record.signal_number = static_cast<int>(*number);
                have_signal = true;
            }
        } else if (key == "code") {
            // Codes may be negative, hence the signed parse.
            record.code = static_cast<int>(parse_signed(value).value_or(0));
        } else if (key == "address") {
            record.fault_address = static_cast<std::uintptr_t>(parse_number(value).value_or(0));
        } else if (key == "pc") {
            record.pc = static_cast<std::uintptr_t>(parse_number(value).value_or(0));
        } else if (key == "tid") {
            record.thread_id = parse_number(value).value_or(0);
        } else if (key == "thread") {
            record.thread_name = std::string(value);
        } else if (key == "time") {
            // Seconds followed by an optional nanosecond part: "12 500" gives 12.0000005 s.
            // Without valid seconds the time stays unset.
            std::string_view rest = value;
            const auto seconds = parse_number(next_field(rest));
            const auto nanos = parse_number(next_field(rest));
            if (seconds) {
                record.time = Timestamp(std::chrono::duration_cast<Timestamp::duration>(
                    std::chrono::seconds(*seconds) + std::chrono::nanoseconds(nanos.value_or(0))));
            }
        } else if (key == "frame") {
            if (auto address = parse_number(value); address && record.frames.size() < max_record_frames) {
                record.frames.push_back(static_cast<std::uintptr_t>(*address));
            }
        }
    }
    if (!have_signal) {
        return std::nullopt;
    }
    return record;
}

// Builds one fatal event holding one exception and one crashed, current thread; the event id,
// release, environment and time pass through unchanged.
Event event_from_record(const CrashRecord& record, const std::vector<Mapping>& current_maps) {
    Event event;
    event.event_id = record.event_id;
    event.level = Level::fatal;
    event.timestamp = record.time;
    event.release = record.release;
    event.environment = record.environment;

    ExceptionInfo exception;
    exception.type = signal_name(record.signal_number);
    exception.value = signal_description(record.signal_number);
    // The fault address is appended only for a positive code on a signal other than SIGABRT, e.g.
    // SIGSEGV with code 1.
    const bool from_kernel = record.code > 0 && record.signal_number != SIGABRT;
    if (from_kernel) {
        exception.value += " at address " + format_address(record.fault_address);
    }
    exception.thread_id = record.thread_id;
    exception.mechanism = Mechanism{
        .type = "signalhandler",
        .handled = false,
        .description = std::nullopt,
        .meta = nlohmann::json{{"signal",
                                {{"number", record.signal_number},
                                 {"code", record.code},
                                 {"name", signal_name(record.signal_number)}}}},
    };

    // The handler's own frames sit above the faulting one: start at the program counter.
    std::vector<std::uintptr_t> addresses = record.frames;
    // Frames recorded before the program counter are dropped, and if the pc is not among the
    // frames it is put first. So {h1, h2, pc, f} becomes {pc, f}, and {h1, f} with pc p becomes
    // {p, h1, f}.
    if (record.pc != 0) {
        const auto at = std::find(addresses.begin(), addresses.end(), record.pc);
        if (at != addresses.end()) {
            addresses.erase(addresses.begin(), at);
        } else {
            addresses.insert(addresses.begin(), record.pc);
        }
    }
    const std::vector<Mapping> crashed_maps = parse_maps(record.maps);
    // Only the crashed process could name its objects; this process's are no substitute.
    event.debug_images.emplace();
    // An image is listed only if a crashed mapping starts exactly at its recorded start, that
    // mapping names an absolute path, and its build id decodes. The code id is the recorded hex as
    // written; the debug id is derived from the decoded bytes.
    for (const auto& recorded : record.images) {
        const auto found = std::find_if(crashed_maps.begin(), crashed_maps.end(),
                                        [&](const Mapping& m) { return m.start == recorded.start; });
        const auto build_id = parse_build_id(recorded.build_id);
        if (found == crashed_maps.end() || found->path.empty() || found->path.front() != '/' || !build_id) {
            continue;
        }
        event.debug_images->push_back(DebugImage{
            .code_file = found->path,
            .code_id = recorded.build_id,
            .debug_id = debug_id_from_build_id(*build_id),
            .image_addr = recorded.start,
            .image_size = recorded.size,
        });
    }
    Stacktrace stacktrace;
    // Walks from the outermost address to the innermost, so the stacktrace lists the innermost
    // frame last. Only the first address, when it is the program counter, is looked up as is;
    // every other one is treated as a return address.
    for (std::size_t i = addresses.size(); i-- > 0;) {
        const bool exact = i == 0 && record.pc != 0;
        stacktrace.frames.push_back(symbolize_foreign(addresses[i], !exact, crashed_maps, current_maps));
    }
    exception.stacktrace = std::move(stacktrace);
    event.exceptions.push_back(std::move(exception));

    ThreadInfo thread;
    thread.id = record.thread_id;
    if (!record.thread_name.empty()) {
        thread.name = record.thread_name;
    }
    thread.crashed = true;
    thread.current = true;
    event.threads.push_back(std::move(thread));
    // Lets consumers tell events whose maps section was cut short.
    event.extra["crash_record_complete"] = record.complete;
    return event;
}

void send_pending_crash_records(const std::filesystem::path& directory, Client& client) {
    std::error_code error;
    std::vector<std::filesystem::path> candidates;
    // A listing error ends the scan quietly; files already found are still processed.
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(record_prefix) && name.ends_with(record_suffix)) {
            candidates.push_back(it->path());
        }
    }
    // Sorting by path fixes the order, which decides which records fall under the per-call cap.
    std::sort(candidates.begin(), candidates.end());
    const auto own = own_record_path();
    std::optional<std::vector<Mapping>> current_maps;
    std::size_t sent = 0;
    for (const auto& path : candidates) {
        if (sent == max_records_per_start) {
            break;
        }
        // The record at the path own_record_path returns is never opened here.
        if (own && *own == path) {
            continue;
        }
        // A file that cannot be opened, including a symbolic link refused by O_NOFOLLOW, is
        // skipped and left in place.
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            continue;
        }
        // Wrapped before locking, so every early continue below closes the descriptor.
        auto claimed = std::make_shared<ClaimedRecord>(fd, path);
        // A lock that cannot be taken belongs to a process that is still running.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        const auto text = read_record(fd);
        const auto record = text ? parse_crash_record(*text) : std::nullopt;
        if (!record) {
            // Empty (a run that ended normally without removing it) or not a record at all.
            claimed->remove();
            continue;
        }
        // This process's map is read at most once per call, and only when there is a record to
        // turn into an event.
        if (!current_maps) {
            current_maps = parse_maps(read_current_maps());
        }
        // A record counts against the cap once it is handed to the client, whatever becomes of its
        // sending.
        ++sent;
        // The callback holds a share of the claim, so the file stays open and locked until the
        // send reports back; on any result other than delivered it stays for a later call.
        client.capture_event(event_from_record(*record, *current_maps), [claimed](SendResult result) {
            if (result == SendResult::delivered) {
                claimed->remove();
            }
        });
    }
}

} // namespace vonu::crash

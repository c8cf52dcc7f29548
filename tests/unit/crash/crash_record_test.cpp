/*
 * Covers the crash-record path from signal to event. Installing the fatal signal handlers prepares
 * a record file that the running process keeps locked, and write_crash_record writes the text
 * format that parse_crash_record reads back. event_from_record turns a record into an event: it
 * drops the handler's frames and names functions only for files that the sending process maps with
 * the same identity. send_pending_crash_records sends the records of ended runs and deletes each
 * one only after the transport accepts it. It leaves locked records alone and removes unreadable
 * ones.
 */
#include "crash_record.hpp"
#include "fatal_signals.hpp"
#include "test_support.hpp"

#include <vonu/crash/client.hpp>
#include <vonu/crash/debug_images.hpp>
#include <vonu/crash/integration.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

namespace crash_record_test {

// Kept out of line, with its argument forced into memory, so the function has its own address that
// symbolization can name.
[[gnu::noinline]] int faulting_function(int x) {
    asm volatile("" : : "r"(&x) : "memory");
    return x + 1;
}

} // namespace crash_record_test

namespace {

using crash_test::RecordingTransport;
using crash_test::TempDir;
using nlohmann::json;
using vonu::crash::CrashRecord;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string current_maps_text() {
    return read_file("/proc/self/maps");
}

std::uintptr_t function_address() {
    return reinterpret_cast<std::uintptr_t>(&crash_record_test::faulting_function);
}

// Builds a complete SIGSEGV record whose program counter is one byte into faulting_function. The
// first two frames stand in for handler frames, and event_from_record drops them because they come
// before that program counter.
CrashRecord record_at(std::uintptr_t pc, std::string maps) {
    CrashRecord record;
    record.signal_number = SIGSEGV;
    record.code = 1;
    record.fault_address = 0x10;
    record.pc = pc + 1;
    record.thread_id = 4242;
    record.thread_name = "crasher";
    record.release = "app@1";
    record.environment = "dev";
    // The handler's own frames come first; the record starts at the program counter.
    record.frames = {0x1111, 0x2222, pc + 1, function_address() + 2};
    record.maps = std::move(maps);
    record.complete = true;
    return record;
}

// Only files ending in .record are counted, so other files in the directory do not affect the
// result.
std::size_t count_records(const std::filesystem::path& directory) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        count += entry.path().extension() == ".record" ? 1 : 0;
    }
    return count;
}

TEST(CrashRecord, HandlerWritesARecordThatParsesBack) {
    TempDir directory;
    // Installing the handlers also creates this process's record file in the directory, named with
    // a crash- prefix and still empty.
    ASSERT_TRUE(vonu::crash::install_fatal_signal_handlers(directory.path(), "app@1", "dev"));
    const auto own = vonu::crash::own_record_path();
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->parent_path(), directory.path());
    EXPECT_TRUE(own->filename().string().starts_with("crash-"));
    EXPECT_EQ(std::filesystem::file_size(*own), 0U) << "nothing is written before a crash";
    {
        // The running process holds the lock on its own record.
        const int fd = ::open(own->c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // flock locks belong to each open file description, so this second open fails to get the
        // lock even within the same process while the handler's descriptor holds it.
        EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
        ::close(fd);
    }

    ::prctl(PR_SET_NAME, "record-writer", 0, 0, 0);
    const auto path = directory.path() / "written.txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    siginfo_t info{};
    info.si_signo = SIGBUS;
    info.si_code = 2;
    info.si_addr = reinterpret_cast<void*>(0xdead0);
    // Calls the writer directly, with a made-up siginfo and no machine context, so a record can be
    // produced without raising a real signal.
    vonu::crash::write_crash_record(fd, SIGBUS, &info, nullptr);
    ::close(fd);

    const auto record = vonu::crash::parse_crash_record(read_file(path));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->signal_number, SIGBUS);
    EXPECT_EQ(record->code, 2);
    EXPECT_EQ(record->fault_address, 0xdead0U);
    EXPECT_EQ(record->thread_id, static_cast<std::uint64_t>(::gettid()));
    EXPECT_EQ(record->thread_name, "record-writer");
    EXPECT_EQ(record->release, "app@1");
    EXPECT_EQ(record->environment, "dev");
    EXPECT_TRUE(record->time.has_value());
    EXPECT_FALSE(record->frames.empty());
    EXPECT_FALSE(vonu::crash::parse_maps(record->maps).empty());
    EXPECT_TRUE(record->complete);
    // The event id is already set in the parsed record even though only the writer produced it.
    EXPECT_FALSE(record->event_id.is_nil()) << "the event id is fixed when the record is prepared";

    // The objects the frames point into, read from memory by the handler, agree with what the
    // loader says about this process.
    std::vector<vonu::crash::Frame> frames;
    for (const auto address : record->frames) {
        frames.push_back(vonu::crash::Frame{.instruction_addr = address});
    }
    auto loaded = vonu::crash::loaded_images_for(frames);
    ASSERT_FALSE(loaded.empty());
    // The handler walks the memory map in address order.
    std::sort(loaded.begin(), loaded.end(),
              [](const auto& a, const auto& b) { return a.image_addr < b.image_addr; });
    ASSERT_EQ(record->images.size(), loaded.size());
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        EXPECT_EQ(record->images[i].start, loaded[i].image_addr) << loaded[i].code_file;
        EXPECT_EQ(record->images[i].size, loaded[i].image_size) << loaded[i].code_file;
        EXPECT_EQ(record->images[i].build_id, loaded[i].code_id) << loaded[i].code_file;
    }
    const auto event = vonu::crash::event_from_record(*record, vonu::crash::parse_maps(current_maps_text()));
    EXPECT_EQ(event.event_id, record->event_id);
    ASSERT_TRUE(event.debug_images.has_value());
    ASSERT_EQ(event.debug_images->size(), loaded.size());
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        // The map names files by their real path, the loader by the path it opened.
        EXPECT_EQ(std::filesystem::canonical((*event.debug_images)[i].code_file),
                  std::filesystem::canonical(loaded[i].code_file));
        EXPECT_EQ((*event.debug_images)[i].debug_id, loaded[i].debug_id);
    }
}

TEST(CrashRecord, ImagesComeFromTheRecordAndNeverFromTheSendingProcess) {
    // A record is a header line, then keyword lines, then a maps section that runs until end. The
    // second image line has a build id that is not hex, so it is left out.
    const std::string text = "vonu-crash-record 1\nevent_id 0123456789abcdef0123456789abcdef\nsignal 11\n"
                             "frame 0x401234\n"
                             "image 0x400000 0x3000 68220ae2c65d65c1b6aaa12fa6765a6ec2f5f434\n"
                             "image 0x7f0000000000 0x1000 zz\n"
                             "maps\n00400000-00403000 r-xp 00000000 fd:01 42 /opt/app/bin/app\nend\n";
    const auto record = vonu::crash::parse_crash_record(text);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->event_id.simple(), "0123456789abcdef0123456789abcdef");
    ASSERT_EQ(record->images.size(), 1U) << "an unreadable image line is skipped";
    // Even with no current maps, the debug image comes entirely from the record: its path comes
    // from the record's own map line, its address and size from the image line.
    const json out = vonu::crash::to_json(vonu::crash::event_from_record(*record, {}));
    EXPECT_EQ(out["event_id"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(out["debug_meta"]["images"], json::parse(R"([{"type": "elf", "code_file": "/opt/app/bin/app",
                               "code_id": "68220ae2c65d65c1b6aaa12fa6765a6ec2f5f434",
                               "debug_id": "e20a2268-5dc6-c165-b6aa-a12fa6765a6e",
                               "image_addr": "0x400000", "image_size": 12288}])"));

    // A record without images gets none of this process's in their place.
    auto transport = std::make_shared<RecordingTransport>();
    {
        // Only the process stacktrace integration is enabled, so the test sees whether that
        // integration adds images of its own.
        vonu::crash::Client client(
            {.dsn = vonu::crash::parse_dsn("https://k@example.com/1").value(),
             .default_integrations = false,
             .integrations = {std::make_shared<vonu::crash::ProcessStacktraceIntegration>()},
             .transport = [transport](const vonu::crash::ClientOptions&) { return transport; }});
        CrashRecord bare = *record;
        bare.images.clear();
        client.capture_event(vonu::crash::event_from_record(bare, {}));
    }
    const auto events = transport->payloads("event");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_FALSE(events[0].contains("debug_meta")) << events[0]["debug_meta"].dump();
}

TEST(CrashRecord, RejectsTextThatIsNoRecordAndNotesACutShortOne) {
    // An empty text, a wrong header and a record without a signal line are all rejected.
    EXPECT_FALSE(vonu::crash::parse_crash_record(""));
    EXPECT_FALSE(vonu::crash::parse_crash_record("hello\nsignal 11\n"));
    EXPECT_FALSE(vonu::crash::parse_crash_record("vonu-crash-record 1\nframe 0x1\n"))
        << "a record names its signal";
    // The maps section is never closed with end, so the record parses but is marked incomplete;
    // the frames read before the cut are kept.
    const auto cut = vonu::crash::parse_crash_record(
        "vonu-crash-record 1\nsignal 11\nframe 0x10\nframe 0x20\nmaps\n00400000-00401000 r-xp");
    ASSERT_TRUE(cut.has_value());
    EXPECT_FALSE(cut->complete);
    EXPECT_EQ(cut->frames, (std::vector<std::uintptr_t>{0x10, 0x20}));
}

TEST(CrashRecord, EventNamesFunctionsOfModulesThisProcessAlsoMaps) {
    const auto current = vonu::crash::parse_maps(current_maps_text());
    const std::uintptr_t pc = function_address();

    // Same layout as now.
    {
        const auto event = vonu::crash::event_from_record(record_at(pc, current_maps_text()), current);
        const json out = vonu::crash::to_json(event);
        EXPECT_EQ(out["level"], "fatal");
        EXPECT_EQ(out["release"], "app@1");
        const json& exception = out["exception"]["values"][0];
        EXPECT_EQ(exception["type"], "SIGSEGV");
        EXPECT_EQ(exception["value"], "Segmentation fault at address 0x10");
        EXPECT_EQ(exception["mechanism"]["type"], "signalhandler");
        EXPECT_EQ(exception["mechanism"]["handled"], false);
        EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], SIGSEGV);
        const json& frames = exception["stacktrace"]["frames"];
        // Of the four frames from record_at, the two placeholders before the program counter are
        // dropped. That leaves pc + 1 and function_address() + 2.
        ASSERT_EQ(frames.size(), 2U) << "the handler's frames above the program counter are dropped";
        EXPECT_EQ(frames[1]["instruction_addr"], vonu::crash::format_address(pc + 1));
        EXPECT_EQ(frames[1]["function"], "crash_record_test::faulting_function(int)");
        // symbol_addr is the function's start, while instruction_addr is the recorded address
        // inside it.
        EXPECT_EQ(frames[1]["symbol_addr"], vonu::crash::format_address(pc));
        EXPECT_EQ(out["threads"]["values"][0]["name"], "crasher");
        EXPECT_EQ(out["threads"]["values"][0]["crashed"], true);
    }

    // The crashed run had the executable elsewhere (address-space layout randomisation).
    {
        // Only the executable's mappings move by 0x10000000. The recorded address pc + shift + 1
        // lies in the shifted mapping at the same file offset as pc + 1 does now, so it resolves
        // to the same function.
        const std::uintptr_t shift = 0x10000000;
        const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string shifted;
        for (const auto& mapping : current) {
            const bool ours = mapping.path == exe;
            char line[512];
            std::snprintf(line, sizeof line, "%lx-%lx r-xp %08lx 00:00 %lu %s\n",
                          static_cast<unsigned long>(mapping.start + (ours ? shift : 0)),
                          static_cast<unsigned long>(mapping.end + (ours ? shift : 0)),
                          static_cast<unsigned long>(mapping.offset),
                          static_cast<unsigned long>(mapping.inode), mapping.path.c_str());
            shifted += line;
        }
        CrashRecord record = record_at(pc + shift, shifted);
        record.frames = {pc + shift + 1};
        const json frames = vonu::crash::to_json(vonu::crash::event_from_record(
            record, current))["exception"]["values"][0]["stacktrace"]["frames"];
        ASSERT_EQ(frames.size(), 1U);
        EXPECT_EQ(frames[0]["function"], "crash_record_test::faulting_function(int)");
        EXPECT_EQ(frames[0]["package"], exe);
    }

    // A different file at the same path (the program was updated) is not trusted for names.
    {
        // Every inode is off by one, so each file looks different from the one mapped now. The
        // frame keeps its package, but it gets no function name.
        std::string other_inode;
        for (const auto& mapping : current) {
            char line[512];
            std::snprintf(line, sizeof line, "%lx-%lx r-xp %08lx 00:00 %lu %s\n",
                          static_cast<unsigned long>(mapping.start), static_cast<unsigned long>(mapping.end),
                          static_cast<unsigned long>(mapping.offset),
                          static_cast<unsigned long>(mapping.inode + 1), mapping.path.c_str());
            other_inode += line;
        }
        const json frames = vonu::crash::to_json(vonu::crash::event_from_record(
            record_at(pc, other_inode), current))["exception"]["values"][0]["stacktrace"]["frames"];
        EXPECT_FALSE(frames[1].contains("function"));
        EXPECT_TRUE(frames[1].contains("package"));
    }
}

// Reports a fixed send result to the callback without sending anything, and claims success for
// flush and shutdown, so the test controls how each send ends.
class FailingTransport final : public vonu::crash::Transport {
public:
    explicit FailingTransport(vonu::crash::SendResult result = vonu::crash::SendResult::failed)
        : m_result(result) {}
    void send_envelope(vonu::crash::Envelope, vonu::crash::SendCallback on_done) override {
        if (on_done) {
            on_done(m_result);
        }
    }
    bool flush(std::chrono::milliseconds) override { return true; }
    bool shutdown(std::chrono::milliseconds) override { return true; }

private:
    vonu::crash::SendResult m_result;
};

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

// A minimal complete record of signal 6 from a run whose release differs from the sending
// client's.
std::string record_text() {
    return "vonu-crash-record 1\nrelease app@0.9\nenvironment dev\nsignal 6\ncode -6\naddress 0x0\npc "
           "0x0\ntid 77\n"
           "thread main\ntime 1700000000 5\nframe 0x1234\nmaps\nend\n";
}

TEST(CrashRecord, PendingRecordsOfEndedRunsAreSentAndRemovedOnlyOnceTaken) {
    TempDir directory;
    const auto& dir = directory.path();
    // The directory holds a valid record, an empty one, an unparseable one, a valid one that stays
    // locked, and a valid text under a name without the .record extension.
    write_file(dir / "crash-100-a.record", record_text());
    write_file(dir / "crash-101-b.record", "");
    write_file(dir / "crash-102-c.record", "garbage");
    write_file(dir / "crash-103-d.record", record_text());
    write_file(dir / "unrelated.txt", record_text());
    // A running process holds its record locked.
    const int live = ::open((dir / "crash-103-d.record").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);

    using vonu::crash::SendResult;
    // For each of these results the transport does not accept the record, so crash-100 must stay
    // for a later start.
    for (const auto result : {SendResult::failed, SendResult::rejected, SendResult::rate_limited,
                              SendResult::dropped, SendResult::filtered}) {
        auto failing = std::make_shared<FailingTransport>(result);
        {
            vonu::crash::Client client(
                {.dsn = vonu::crash::parse_dsn("https://k@example.com/1").value(),
                 .default_integrations = false,
                 .transport = [failing](const vonu::crash::ClientOptions&) { return failing; }});
            vonu::crash::send_pending_crash_records(dir, client);
        }
        EXPECT_TRUE(std::filesystem::exists(dir / "crash-100-a.record"))
            << "kept for the next start unless the ingest accepted it: " << static_cast<int>(result);
    }
    // The empty and the unparseable records are deleted after a pass, even though nothing was sent
    // for them.
    EXPECT_FALSE(std::filesystem::exists(dir / "crash-101-b.record"));
    EXPECT_FALSE(std::filesystem::exists(dir / "crash-102-c.record"));

    auto transport = std::make_shared<RecordingTransport>();
    {
        vonu::crash::Client client(
            {.dsn = vonu::crash::parse_dsn("https://k@example.com/1").value(),
             .release = "app@1.0",
             .default_integrations = false,
             .transport = [transport](const vonu::crash::ClientOptions&) { return transport; }});
        vonu::crash::send_pending_crash_records(dir, client);
    }
    const auto events = transport->payloads("event");
    ASSERT_EQ(events.size(), 1U);
    // Signal 6 is reported by its name, with its standard description as the value.
    EXPECT_EQ(events[0]["exception"]["values"][0]["type"], "SIGABRT");
    EXPECT_EQ(events[0]["exception"]["values"][0]["value"], "Aborted");
    EXPECT_EQ(events[0]["release"], "app@0.9") << "the crashed run's release, not the sending one's";
    // The event timestamp comes from the seconds on the record's time line, not from when the
    // record is sent.
    EXPECT_EQ(events[0]["timestamp"], "2023-11-14T22:13:20.000000Z");
    EXPECT_FALSE(std::filesystem::exists(dir / "crash-100-a.record"));
    EXPECT_TRUE(std::filesystem::exists(dir / "crash-103-d.record"))
        << "a running process's record is left alone";
    EXPECT_TRUE(std::filesystem::exists(dir / "unrelated.txt"));
    // After an accepting send, only the locked crash-103 record is left among the .record files.
    EXPECT_EQ(count_records(dir), 1U);
    ::close(live);
}

} // namespace

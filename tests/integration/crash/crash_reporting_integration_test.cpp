// The application's crash-reporting start-up seen from outside: the probe program starts it exactly
// as the application does and reports to an ingest server on loopback.

#include "../../unit/crash/test_support.hpp"
#include "test_http_server.hpp"

#include <vonu/build_settings.hpp>
#include <vonu/crash/envelope.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using crash_test::TempDir;
using crash_test::TestHttpServer;
using nlohmann::json;

// Every DSN built here carries this key, and the tests check that it comes back in the auth
// header; the decoy DSN uses a different key, so a request that reached the wrong server could be
// told apart.
constexpr const char* public_key = "0123456789abcdef0123456789abcdef";
// Only a guard against hangs; the probes normally finish in well under a second.
constexpr auto probe_hang_guard = 30s;

std::string dsn_for(const TestHttpServer& server, const std::string& project = "42") {
    return "http://" + std::string(public_key) + "@127.0.0.1:" + std::to_string(server.port()) + "/" +
           project;
}

// What one probe run left behind. exit_code stays -1 and term_signal stays 0 unless waitpid
// reports the matching case, so a run killed by a signal shows a non-zero term_signal and an
// exit_code of -1.
struct ProbeResult {
    int exit_code = -1;  // when it exited
    int term_signal = 0; // when a signal ended it
    std::string out;
    std::string err;
    Clock::duration elapsed{};
    // Filled from standard output after the run. A key printed twice keeps its last value, and
    // lines without "=" are left out.
    std::map<std::string, std::string> values; // "key=value" lines of standard output

    // values.at throws std::out_of_range when the probe never printed the key, and stoll throws on
    // a non-number. A test reading a missing value therefore fails loudly instead of seeing zero.
    long long number(const std::string& key) const { return std::stoll(values.at(key)); }
};

// Runs the probe with a clean environment: only what the test gives, so that no proxy or SENTRY_*
// variable of the machine running the tests leaks in.
ProbeResult run_probe(const std::vector<std::string>& arguments,
                      const std::map<std::string, std::string>& environment,
                      const std::function<void(const std::string&)>& on_stderr_line = {}) {
    // argv[0] is the probe path given by the build; execve uses it as is, with no PATH search.
    std::vector<std::string> argv_text{VONU_CRASH_PROBE};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    // PATH is the only entry not supplied by the caller, so HOME and the cache directory must come
    // in through `environment`, which base_environment provides.
    std::vector<std::string> env_text{"PATH=/usr/bin:/bin"};
    for (const auto& [key, value] : environment) {
        env_text.push_back(key + "=" + value);
    }
    // These pointers point into argv_text and env_text, which must stay alive and unchanged until
    // execve. Both vectors are already full here, so no reallocation moves the strings.
    std::vector<char*> argv;
    for (auto& text : argv_text) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& text : env_text) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    // O_CLOEXEC keeps the pipe ends out of the probe after execve. dup2 makes descriptors 1 and 2
    // without that flag, so only the standard streams survive into the probe.
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const auto started = Clock::now();
    // The child only redirects its streams and calls execve. If execve fails, _exit(127) ends the
    // child without running the test process's exit handlers or flushing its copied stdio buffers.
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    ProbeResult result;
    // Holds the tail of standard error after the last newline, so the callback only ever sees
    // whole lines. A final line without a newline is kept in result.err but never passed to the
    // callback.
    std::string pending_err_line;
    // Both pipes are polled together, so the probe cannot block on a full stderr pipe while the
    // parent is waiting on stdout, or the other way round.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    // Counts pipes not yet at end of file. The loop ends once every holder of the write ends has
    // closed them, normally when the probe exits.
    int open_pipes = 2;
    while (open_pipes > 0) {
        // Past the guard the child is killed and the loop left. The waitpid below still reaps it,
        // and term_signal then reads SIGKILL.
        if (Clock::now() - started > probe_hang_guard) {
            ::kill(child, SIGKILL);
            ADD_FAILURE() << "the probe hung";
            break;
        }
        // A 100 ms timeout lets the hang guard be checked even while the probe prints nothing.
        // Timeouts and errors from poll both just go round again.
        if (::poll(fds, 2, 100) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR count as readable, so a closed pipe is read once more, returns 0
            // or an error, and is retired. Entries set to fd -1 are skipped by poll and get
            // revents 0.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // At end of file or on a read error the descriptor is closed and set to -1, which
            // makes poll ignore this entry from then on.
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
                continue;
            }
            const std::string chunk(buffer, static_cast<std::size_t>(n));
            // Standard output is only collected; it is parsed into values after the probe has
            // ended.
            if (i == 0) {
                result.out += chunk;
                continue;
            }
            result.err += chunk;
            pending_err_line += chunk;
            std::size_t newline;
            // Hands over each complete line. For example, pending "a\nb" calls the callback with
            // "a" and keeps "b" until a later chunk brings its newline.
            while ((newline = pending_err_line.find('\n')) != std::string::npos) {
                if (on_stderr_line) {
                    on_stderr_line(pending_err_line.substr(0, newline));
                }
                pending_err_line.erase(0, newline + 1);
            }
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Measured from just before fork until the child is reaped, so it covers the probe's whole
    // life including its exit; the unreachable-ingest test bounds it.
    result.elapsed = Clock::now() - started;
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
    // Splits the output at newlines and then at the first "=". For example,
    // "worker_tid=1234\nx=a=b\n" gives worker_tid→"1234" and x→"a=b".
    std::size_t start = 0;
    while (start < result.out.size()) {
        const auto end = result.out.find('\n', start);
        const std::string line = result.out.substr(start, end - start);
        if (const auto equals = line.find('='); equals != std::string::npos) {
            result.values[line.substr(0, equals)] = line.substr(equals + 1);
        }
        // When no newline is left, end is npos, the substr above takes the rest, and start jumps
        // to the end so the loop stops.
        start = end == std::string::npos ? result.out.size() : end + 1;
    }
    return result;
}

// A home and a cache directory of the probe's own.
std::map<std::string, std::string> base_environment(const TempDir& directory) {
    // A fresh HOME and XDG_CACHE_HOME inside the test's temporary directory keep crash records
    // apart between test cases. Runs that share one environment map share the same records, which
    // is how a crash run hands its record to a later start run.
    return {{"HOME", (directory.path() / "home").string()},
            {"XDG_CACHE_HOME", (directory.path() / "cache").string()}};
}

// Where the tests count crash records: under the cache home, in a directory named after the
// application identifier from the build settings.
std::filesystem::path crash_directory(const TempDir& directory) {
    return directory.path() / "cache" / std::string(vonu::settings::identifier);
}

// Parses every request body the server has received so far. A body that does not parse fails the
// test but is skipped, so the other bodies can still be checked.
std::vector<vonu::crash::Envelope> envelopes_of(const TestHttpServer& server) {
    std::vector<vonu::crash::Envelope> out;
    for (const auto& request : server.requests()) {
        auto envelope = vonu::crash::parse_envelope(request.body);
        EXPECT_TRUE(envelope.has_value()) << request.body;
        if (envelope) {
            out.push_back(std::move(*envelope));
        }
    }
    return out;
}

// Keeps only "event" items, so session items do not show up here. json::parse throws when a
// payload is not JSON, which fails the calling test.
std::vector<json> events_of(const TestHttpServer& server) {
    std::vector<json> events;
    for (const auto& envelope : envelopes_of(server)) {
        for (const auto& item : envelope.items()) {
            if (item.type() == "event") {
                events.push_back(json::parse(item.payload));
            }
        }
    }
    return events;
}

// Keeps every item type in the order the requests arrived, so a test can compare the whole
// sequence at once.
std::vector<std::string> item_types_of(const TestHttpServer& server) {
    std::vector<std::string> types;
    for (const auto& envelope : envelopes_of(server)) {
        for (const auto& item : envelope.items()) {
            types.push_back(item.type());
        }
    }
    return types;
}

// Matches a substring, so a frame name that carries a parameter list or a namespace prefix still
// counts. Frames without a "function" key are skipped.
bool has_function(const json& frames, std::string_view name) {
    for (const auto& frame : frames) {
        if (frame.contains("function") &&
            frame["function"].get<std::string>().find(name) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// What a command prints on standard output.
std::string command_output(const std::string& command) {
    // Runs the command through the shell, which is why callers wrap paths in single quotes. The
    // exit status from pclose is ignored, so a command that fails only shows up as output lacking
    // what the caller looks for.
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "could not run " << command;
        return out;
    }
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
        out.append(buffer, n);
    }
    ::pclose(pipe);
    return out;
}

// The GNU build id of an ELF file, as the binutils read it.
std::string build_id_of(const std::string& file) {
    // "readelf -n" prints the ELF notes, and the regex takes the first hex string after "Build
    // ID:". It returns an empty string when there is none, which then fails any comparison with a
    // real id.
    const std::string notes = command_output(std::string(VONU_READELF) + " -n '" + file + "'");
    std::smatch match;
    return std::regex_search(notes, match, std::regex("Build ID: ([0-9a-f]+)")) ? match[1].str() : "";
}

// The event stores addresses as hexadecimal strings. stoull with base 16 accepts an optional "0x"
// prefix and throws when the string is not a number.
std::uintptr_t address_of(const json& value) {
    return static_cast<std::uintptr_t>(std::stoull(value.get<std::string>(), nullptr, 16));
}

// The image of `images` that holds `address`, or null.
const json* image_holding(const json& images, std::uintptr_t address) {
    for (const auto& image : images) {
        const std::uintptr_t start = address_of(image["image_addr"]);
        // A half-open range, and the subtraction is done first so that start + size cannot
        // overflow. For example, with start 0x1000 and size 0x200, 0x11ff lies inside and 0x1200
        // does not.
        if (address >= start && address - start < image["image_size"].get<std::uint64_t>()) {
            return &image;
        }
    }
    return nullptr;
}

// Every frame that names its object lies in one of the event's images, and the probe's own image
// carries the build id that the binutils read from the probe.
void expect_debug_images_cover(const json& event, const json& frames) {
    // An ASSERT in a void helper only leaves this helper, and the calling test goes on. EXPECT
    // failures still mark that test as failed.
    ASSERT_TRUE(event.contains("debug_meta")) << event.dump(1);
    const json& images = event["debug_meta"]["images"];
    ASSERT_FALSE(images.empty());
    for (const auto& image : images) {
        EXPECT_EQ(image["type"], "elf");
        const std::string code_id = image["code_id"];
        // At least 32 hex digits are needed to build the 16-byte debug id below; with fewer, the
        // substr calls would throw or come up short. Digits beyond 32 are ignored.
        ASSERT_GE(code_id.size(), 32U) << image.dump();
        // The GUID form: the first three fields byte-swapped, the rest as they are.
        const std::string swapped =
            code_id.substr(6, 2) + code_id.substr(4, 2) + code_id.substr(2, 2) + code_id.substr(0, 2) + "-" +
            code_id.substr(10, 2) + code_id.substr(8, 2) + "-" + code_id.substr(14, 2) +
            code_id.substr(12, 2) + "-" + code_id.substr(16, 4) + "-" + code_id.substr(20, 12);
        // For example, the code id "aabbccddeeff11223344556677889900" must give the debug id
        // "ddccbbaa-ffee-2211-3344-556677889900".
        EXPECT_EQ(image["debug_id"], swapped) << image.dump();
        EXPECT_GT(image["image_size"].get<std::uint64_t>(), 0U);
    }
    // canonical resolves symlinks and relative parts, so the path can be compared with the
    // absolute code_file in the report.
    const std::string probe = std::filesystem::canonical(VONU_CRASH_PROBE).string();
    bool saw_probe = false;
    // Only frames that name a package are checked: each must lie inside an image, and that image's
    // code_file must be the frame's package.
    for (const auto& frame : frames) {
        if (!frame.contains("package")) {
            continue;
        }
        const json* image = image_holding(images, address_of(frame["instruction_addr"]));
        ASSERT_NE(image, nullptr) << "no image holds " << frame.dump();
        EXPECT_EQ((*image)["code_file"], frame["package"]);
        // Only the probe's own image is checked against the build id that readelf reports; shared
        // libraries are checked just for the GUID form above.
        if ((*image)["code_file"] == probe) {
            saw_probe = true;
            EXPECT_EQ((*image)["code_id"], build_id_of(probe));
        }
    }
    EXPECT_TRUE(saw_probe) << images.dump(1);
}

// Counts files ending in ".record". A missing directory sets the error and gives 0 instead of
// throwing, so "no records left" and "never created" both read as 0.
std::size_t record_files(const std::filesystem::path& directory) {
    std::size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        count += it->path().extension() == ".record" ? 1 : 0;
    }
    return count;
}

TEST(CrashReportingIntegration, MessageFromAWorkerThreadArrivesWithReleaseEnvironmentLevelAndStack) {
    // Each level gets its own temporary directory and server, so requests from one level cannot be
    // counted under another.
    for (const std::string level : {"error", "warning", "info"}) {
        SCOPED_TRACE(level);
        TempDir directory;
        TestHttpServer server;
        const auto result = run_probe({"message", dsn_for(server), level, "updater unavailable: offline"},
                                      base_environment(directory));
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.values.at("flushed"), "1");

        const auto requests = server.requests();
        // Exactly one request, the message's own envelope, with nothing sent on the side during
        // the run.
        ASSERT_EQ(requests.size(), 1U);
        const auto& request = requests[0];
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/api/42/envelope/");
        EXPECT_EQ(request.headers.at("content-type"), "application/x-sentry-envelope");
        // The auth header must carry the DSN's public key together with the client name and
        // version that the user-agent repeats.
        EXPECT_EQ(request.headers.at("x-sentry-auth"),
                  "Sentry sentry_version=7, sentry_client=vonu-crash/0.1.0, sentry_key=" +
                      std::string(public_key));
        EXPECT_EQ(request.headers.at("user-agent"), "vonu-crash/0.1.0");

        const auto envelope = vonu::crash::parse_envelope(request.body);
        ASSERT_TRUE(envelope.has_value());
        EXPECT_EQ(envelope->header()["dsn"], dsn_for(server));
        EXPECT_TRUE(envelope->header().contains("sent_at"));
        ASSERT_EQ(envelope->items().size(), 1U);
        const json event = json::parse(envelope->items()[0].payload);
        // Matching the header's event_id with the payload's ties the envelope header to the event
        // it carries.
        EXPECT_EQ(envelope->header()["event_id"], event["event_id"]);
        // The release and environment are fixed by the start-up code; the command line supplies
        // only the DSN, the level and the text.
        EXPECT_EQ(event["release"], "vonu-desktop@0.0.1");
        EXPECT_EQ(event["environment"], "dev");
        EXPECT_EQ(event["level"], level);
        EXPECT_EQ(event["platform"], "native");
        EXPECT_EQ(event["logentry"]["formatted"], "updater unavailable: offline");
        EXPECT_EQ(event["sdk"]["integrations"],
                  (json{"attach-stacktrace", "contexts", "panic", "process-stacktrace"}));
        EXPECT_TRUE(event["contexts"].contains("os"));
        EXPECT_TRUE(event["contexts"].contains("device"));
        EXPECT_TRUE(event["contexts"].contains("runtime"));

        const json& thread = event["threads"]["values"][0];
        // The probe prints the worker's kernel thread id before it reports, so this proves the
        // event names the reporting thread and not main.
        EXPECT_EQ(thread["id"], result.number("worker_tid"));
        EXPECT_EQ(thread["name"], "async-worker");
        EXPECT_EQ(thread["current"], true);
        const json& frames = thread["stacktrace"]["frames"];
        EXPECT_TRUE(has_function(frames, "probe_report_from_worker")) << frames.dump(1);
        // rfind(prefix, 0) == 0 is a prefix test on the last frame, which is the innermost one.
        EXPECT_EQ(frames.back()["function"].get<std::string>().rfind("probe_report_from_worker", 0), 0U)
            << "the innermost frame is the reporting function, the client's own frames are trimmed";
        expect_debug_images_cover(event, frames);
    }
}

TEST(CrashReportingIntegration, SentryVariablesChangeNothing) {
    // Each set points somewhere else: a decoy server, another release, another environment. The
    // last set uses all three at once.
    const std::vector<std::vector<std::string>> variable_sets = {
        {"SENTRY_DSN"},
        {"SENTRY_RELEASE"},
        {"SENTRY_ENVIRONMENT"},
        {"SENTRY_DSN", "SENTRY_RELEASE", "SENTRY_ENVIRONMENT"}};
    for (const auto& variables : variable_sets) {
        SCOPED_TRACE(testing::PrintToString(variables));
        TempDir directory;
        TestHttpServer server;
        // The decoy receives SENTRY_DSN. Zero requests on it show that only the DSN given on the
        // command line is used.
        TestHttpServer decoy;
        const std::map<std::string, std::string> values = {
            {"SENTRY_DSN",
             "http://fedcba9876543210fedcba9876543210@127.0.0.1:" + std::to_string(decoy.port()) + "/7"},
            {"SENTRY_RELEASE", "someone-else@9.9.9"},
            {"SENTRY_ENVIRONMENT", "production"},
        };
        auto environment = base_environment(directory);
        for (const auto& variable : variables) {
            environment[variable] = values.at(variable);
        }
        const auto result = run_probe({"message", dsn_for(server), "error", "with variables"}, environment);
        ASSERT_EQ(result.exit_code, 0) << result.err;

        EXPECT_EQ(decoy.request_count(), 0U);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].target, "/api/42/envelope/");
        EXPECT_NE(requests[0].headers.at("x-sentry-auth").find(public_key), std::string::npos);
        const auto events = events_of(server);
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0]["release"], "vonu-desktop@0.0.1");
        EXPECT_EQ(events[0]["environment"], "dev");
    }
}

TEST(CrashReportingIntegration, PanicOnAWorkerThreadIsReportedBeforeTheDefaultMessage) {
    struct Case {
        std::string mode;
        std::string text;
        std::string reported;
        std::string function; // the innermost frame of the program's own
        std::string type;
    };
    // The empty-text case is reported with a fixed fallback text, while the line on standard error
    // still ends with the empty text.
    const Case cases[] = {
        {"panic", "context creation failed", "context creation failed", "probe_panic_in_worker", "panic"},
        {"panic", "", "panic with no message", "probe_panic_in_worker", "panic"},
        {"throw", "an exception nobody caught", "an exception nobody caught", "probe_throw_in_worker",
         "std::runtime_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + " '" + c.text + "'");
        TempDir directory;
        // The ingest answers slowly, so a report that did not wait would come after the message.
        TestHttpServer server(TestHttpServer::Options{.response_delay = 300ms});
        // Set once: it takes the server's request count at the moment the first stderr line
        // containing "panicked" is read, and later lines leave it unchanged.
        std::optional<std::size_t> received_when_printed;
        const auto result = run_probe(
            {c.mode, dsn_for(server), c.text}, base_environment(directory), [&](const std::string& line) {
                // The callback runs on the test thread inside run_probe's read loop, so the count
                // is sampled right after the probe wrote the line.
                if (line.find("panicked") != std::string::npos && !received_when_printed) {
                    received_when_printed = server.request_count();
                }
            });
        // 101 is the exit code the tests expect from a panic, and from an exception escaping a
        // thread.
        EXPECT_EQ(result.exit_code, 101) << result.err;
        EXPECT_NE(result.err.find("thread 'worker-7' panicked: " + c.text), std::string::npos) << result.err;
        ASSERT_TRUE(received_when_printed.has_value()) << result.err;
        EXPECT_EQ(*received_when_printed, 1U)
            << "the report reached the ingest before the message was printed";

        const auto events = events_of(server);
        ASSERT_EQ(events.size(), 1U);
        const json& event = events[0];
        EXPECT_EQ(event["level"], "fatal");
        EXPECT_EQ(event["release"], "vonu-desktop@0.0.1");
        EXPECT_EQ(event["environment"], "dev");
        const json& exception = event["exception"]["values"][0];
        EXPECT_EQ(exception["type"], c.type);
        EXPECT_EQ(exception["value"], c.reported);
        EXPECT_EQ(exception["mechanism"]["handled"], false);
        EXPECT_EQ(exception["thread_id"], result.number("worker_tid"));
        const json& frames = exception["stacktrace"]["frames"];
        // Searches from the innermost end. The first frame marked in_app is the program's
        // innermost own frame; frames without in_app count as false.
        const auto own = std::find_if(frames.rbegin(), frames.rend(),
                                      [](const json& frame) { return frame.value("in_app", false); });
        ASSERT_NE(own, frames.rend()) << frames.dump(1);
        // Requiring the name followed by "(" means only the demangled function itself matches, not
        // another name sharing the prefix.
        EXPECT_TRUE(own->value("function", "").starts_with(c.function + "("))
            << "the innermost frame of the program's own is the one that panicked or threw: "
            << frames.dump(1);
        expect_debug_images_cover(event, frames);
        EXPECT_EQ(event["threads"]["values"][0]["name"], "worker-7");
    }
}

TEST(CrashReportingIntegration, FatalSignalIsSentAtTheNextStart) {
    struct Case {
        std::string kind;
        int signal_number;
        std::string function;
    };
    const Case cases[] = {
        {"segv", SIGSEGV, "probe_segv_in_worker"}, {"abort", SIGABRT, "probe_abort_in_worker"},
        {"bus", SIGBUS, "probe_raise_in_worker"},  {"ill", SIGILL, "probe_raise_in_worker"},
        {"fpe", SIGFPE, "probe_raise_in_worker"},
    };
    // For each kind the probe dies of the signal, and the report is sent by the next start run
    // using the same environment.
    for (const auto& [kind, signal_number, function] : cases) {
        SCOPED_TRACE(kind);
        TempDir directory;
        TestHttpServer server;
        const auto environment = base_environment(directory);

        const auto crashed = run_probe({"crash", dsn_for(server), kind}, environment);
        // A non-zero term_signal means the process died of the signal itself rather than exiting
        // with a code.
        EXPECT_EQ(crashed.term_signal, signal_number)
            << "the previous handler ends the process: " << crashed.err;
        EXPECT_EQ(server.request_count(), 0U) << "a fatal signal is only recorded while the process dies";
        // The record file is the only thing passed from the dying process to the next one.
        ASSERT_EQ(record_files(crash_directory(directory)), 1U);

        // In start mode the probe only flushes, so anything sent here comes from the stored
        // record.
        const auto next = run_probe({"start", dsn_for(server)}, environment);
        ASSERT_EQ(next.exit_code, 0) << next.err;
        EXPECT_EQ(next.values.at("flushed"), "1");
        const auto events = events_of(server);
        ASSERT_EQ(events.size(), 1U);
        const json& event = events[0];
        EXPECT_EQ(event["level"], "fatal");
        EXPECT_EQ(event["release"], "vonu-desktop@0.0.1");
        EXPECT_EQ(event["environment"], "dev");
        const json& exception = event["exception"]["values"][0];
        EXPECT_EQ(exception["mechanism"]["type"], "signalhandler");
        EXPECT_EQ(exception["mechanism"]["handled"], false);
        EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], signal_number);
        EXPECT_EQ(exception["thread_id"], crashed.number("worker_tid"));
        EXPECT_EQ(event["threads"]["values"][0]["name"], "crasher");
        EXPECT_TRUE(has_function(exception["stacktrace"]["frames"], function))
            << exception["stacktrace"]["frames"].dump(1);
        expect_debug_images_cover(event, exception["stacktrace"]["frames"]);
        if (kind == "segv") {
            EXPECT_EQ(exception["type"], "SIGSEGV");
            // 0x10 is the value that the probe's g_bad_address holds.
            EXPECT_EQ(exception["value"], "Segmentation fault at address 0x10");
            EXPECT_EQ(exception["stacktrace"]["frames"].back()["function"], "probe_segv_in_worker()")
                << "the faulting function is the innermost frame";
        }
        // The successful send removed the record, so the third run below has nothing left to send.
        EXPECT_EQ(record_files(crash_directory(directory)), 0U) << "sent records are removed";

        // Sent once only.
        ASSERT_EQ(run_probe({"start", dsn_for(server)}, environment).exit_code, 0);
        // The same server lives through all three runs of this case, so its requests add up across
        // them.
        EXPECT_EQ(events_of(server).size(), 1U);
    }
}

// The event id of every request the server received.
std::vector<std::string> event_ids_of(const TestHttpServer& server) {
    std::vector<std::string> ids;
    for (const auto& envelope : envelopes_of(server)) {
        for (const auto& item : envelope.items()) {
            if (item.type() == "event") {
                // While collecting ids, this also checks that each envelope header names the same
                // event its payload carries.
                EXPECT_EQ(envelope.header()["event_id"], json::parse(item.payload)["event_id"]);
                ids.push_back(json::parse(item.payload)["event_id"]);
            }
        }
    }
    return ids;
}

TEST(CrashReportingIntegration, ACrashRecordKeepsItsEventIdUntilTheIngestAcceptsIt) {
    TempDir directory;
    // Only the first answer is a 500; the later assertions expect the second send to succeed.
    TestHttpServer server(TestHttpServer::Options{.answers = {{.status = 500}}});
    const auto environment = base_environment(directory);
    ASSERT_EQ(run_probe({"crash", dsn_for(server), "segv"}, environment).term_signal, SIGSEGV);

    ASSERT_EQ(run_probe({"start", dsn_for(server)}, environment).exit_code, 0);
    // One request: the record was sent once and refused.
    ASSERT_EQ(server.request_count(), 1U);
    EXPECT_EQ(record_files(crash_directory(directory)), 1U) << "a 500 keeps the record";

    ASSERT_EQ(run_probe({"start", dsn_for(server)}, environment).exit_code, 0);
    const auto ids = event_ids_of(server);
    ASSERT_EQ(ids.size(), 2U);
    // The same id on the retry means the event id is fixed when the record is stored, not when it
    // is sent.
    EXPECT_EQ(ids[0], ids[1]) << "the same crash is the same event, however often it is sent";
    EXPECT_EQ(ids[0].size(), 32U);
    EXPECT_EQ(record_files(crash_directory(directory)), 0U) << "the 200 removes it";

    ASSERT_EQ(run_probe({"start", dsn_for(server)}, environment).exit_code, 0);
    // Still two requests: after the accepted send nothing is left to go out.
    EXPECT_EQ(server.request_count(), 2U);
}

TEST(CrashReportingIntegration, ARateLimitHoldsCrashRecordsBackAcrossARestart) {
    const auto in_ten_minutes = [] {
        // An HTTP date 600 s from now, in the "Sun, 06 Nov 1994 08:49:37 GMT" form, so the third
        // case gives the same ten-minute limit as an absolute time.
        const std::time_t when = std::time(nullptr) + 600;
        std::tm parts{};
        ::gmtime_r(&when, &parts);
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
        return std::string(text);
    }();
    // Three ways of giving a ten-minute limit: the rate-limit header for the error category,
    // Retry-After in seconds, and Retry-After as a date.
    const std::pair<std::string, std::string> limits[] = {
        {"X-Sentry-Rate-Limits", "600:error:organization"},
        {"Retry-After", "600"},
        {"Retry-After", in_ten_minutes},
    };
    for (const auto& [header, value] : limits) {
        SCOPED_TRACE(header + ": " + value);
        TempDir directory;
        TestHttpServer server(
            TestHttpServer::Options{.answers = {{.status = 429, .headers = {{header, value}}}}});
        const auto environment = base_environment(directory);
        ASSERT_EQ(run_probe({"crash", dsn_for(server), "segv"}, environment).term_signal, SIGSEGV);
        ASSERT_EQ(run_probe({"start", dsn_for(server)}, environment).exit_code, 0);
        ASSERT_EQ(server.request_count(), 1U);
        // The 429 keeps the record for later.
        EXPECT_EQ(record_files(crash_directory(directory)), 1U);

        // A new crash and a new start within the limit: nothing goes out, nothing is lost.
        ASSERT_EQ(run_probe({"crash", dsn_for(server), "abort"}, environment).term_signal, SIGABRT);
        const auto next = run_probe({"start", dsn_for(server)}, environment);
        ASSERT_EQ(next.exit_code, 0) << next.err;
        EXPECT_EQ(next.values.at("flushed"), "1");
        // A fresh process sends nothing, even though it never received the 429 itself.
        EXPECT_EQ(server.request_count(), 1U) << "the limit outlives the process that was told";
        // Both records are kept: the one held back and the new one from the abort.
        EXPECT_EQ(record_files(crash_directory(directory)), 2U);
    }
}

TEST(CrashReportingIntegration, ACrashIsSymbolicatedFromTheReportAndTheSeparateDebugFile) {
    const std::string program = std::filesystem::canonical(VONU_CRASH_PROBE).string();
    const std::string debug_file = program + ".debug";
    // The program that crashes is stripped: names and lines can only come from the debug file.
    const std::string sections = command_output(std::string(VONU_READELF) + " -SW '" + program + "'");
    EXPECT_EQ(sections.find(".debug_info"), std::string::npos) << "the program is stripped";
    // The .gnu_debuglink section shows that the stripped program points to a separate debug file.
    EXPECT_NE(sections.find(".gnu_debuglink"), std::string::npos);
    ASSERT_TRUE(std::filesystem::exists(debug_file));
    EXPECT_NE(command_output(std::string(VONU_READELF) + " -SW '" + debug_file + "'").find(".debug_info"),
              std::string::npos);
    // readelf -h reports the type DYN for a position-independent program, so the frame address is
    // turned into an offset from image_addr below.
    EXPECT_NE(command_output(std::string(VONU_READELF) + " -hW '" + program + "'").find("DYN"),
              std::string::npos)
        << "a position-independent program: its addresses count from the image's start";

    TempDir directory;
    TestHttpServer server;
    const auto environment = base_environment(directory);
    ASSERT_EQ(run_probe({"crash", dsn_for(server), "segv"}, environment).term_signal, SIGSEGV);
    ASSERT_EQ(run_probe({"start", dsn_for(server)}, environment).exit_code, 0);
    const auto events = events_of(server);
    ASSERT_EQ(events.size(), 1U);

    // Only what the report says: the faulting frame's address and the image that holds it.
    const json& frames = events[0]["exception"]["values"][0]["stacktrace"]["frames"];
    ASSERT_FALSE(frames.empty());
    // The last frame is the innermost one, where the fault happened.
    const std::uintptr_t address = address_of(frames.back()["instruction_addr"]);
    const json* image = image_holding(events[0]["debug_meta"]["images"], address);
    ASSERT_NE(image, nullptr) << events[0]["debug_meta"].dump(1);
    EXPECT_EQ((*image)["code_file"], program);
    // The debug file's build id has to equal the program's code_id in the report, since that id is
    // what leads to the debug file.
    EXPECT_EQ((*image)["code_id"], build_id_of(debug_file)) << "the build id finds the debug file";

    // The offset is instruction_addr minus image_addr. For example, 0x55d000001234 minus
    // 0x55d000000000 gives "0x1234", which addr2line looks up in the debug file.
    char offset[32];
    std::snprintf(offset, sizeof offset, "0x%lx",
                  static_cast<unsigned long>(address - address_of((*image)["image_addr"])));
    // -f puts the function name on the first output line and file:line on the second; -C demangles
    // the name.
    const std::string named =
        command_output(std::string(VONU_ADDR2LINE) + " -f -C -e '" + debug_file + "' " + offset);

    std::ifstream source(VONU_CRASH_PROBE_SOURCE);
    std::string line;
    int faulting_line = 0;
    // The expected line is found by searching the probe's source for the faulting statement, so
    // edits elsewhere in the probe do not break the test. The last match wins.
    for (int number = 1; std::getline(source, line); ++number) {
        if (line.find("(g_bad_address) = 1;") != std::string::npos) {
            faulting_line = number;
        }
    }
    ASSERT_GT(faulting_line, 0);
    EXPECT_EQ(named.substr(0, named.find('\n')), "probe_segv_in_worker()") << named;
    EXPECT_NE(named.find("crash_probe.cpp:" + std::to_string(faulting_line)), std::string::npos)
        << named << " (the faulting statement is on line " << faulting_line << ")";
}

TEST(CrashReportingIntegration, TheServicesOwnEnvelopeReaderReadsWhatTheClientSends) {
    TempDir directory;
    TestHttpServer server;
    const auto environment = base_environment(directory);
    // The text includes escaped non-ASCII bytes, so both readers are compared on more than plain
    // ASCII.
    EXPECT_EQ(
        run_probe({"message", dsn_for(server), "error", "h\xC3\xA9llo \xE2\x9C\x93"}, environment).exit_code,
        0);
    EXPECT_EQ(run_probe({"panic", dsn_for(server), "a panic"}, environment).exit_code, 101);
    EXPECT_EQ(run_probe({"throw", dsn_for(server), "an exception"}, environment).exit_code, 101);
    EXPECT_EQ(run_probe({"crash", dsn_for(server), "segv"}, environment).term_signal, SIGSEGV);
    EXPECT_EQ(run_probe({"start", dsn_for(server)}, environment).exit_code, 0);
    EXPECT_EQ(run_probe({"sessions", dsn_for(server), "with a session"}, environment).exit_code, 0);

    const auto requests = server.requests();
    // At least six, since some runs can send more than one request.
    ASSERT_GE(requests.size(), 6U);
    std::string command =
        std::string(VONU_NODE) + " '" + VONU_ENVELOPE_READER + "' '" + VONU_NODE_PACKAGES + "'";
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto file = directory.path() / ("envelope-" + std::to_string(i));
        std::ofstream(file, std::ios::binary) << requests[i].body;
        command += " '" + file.string() + "'";
    }
    // 2>&1 folds the script's errors into the output so they show in the failure message. With
    // exceptions turned off, parse returns a discarded value, and the is_array check then fails on
    // it.
    const json theirs = json::parse(command_output(command + " 2>&1"), nullptr, false);
    ASSERT_TRUE(theirs.is_array()) << theirs.dump();
    ASSERT_EQ(theirs.size(), requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i].body);
        const auto ours = vonu::crash::parse_envelope(requests[i].body);
        ASSERT_TRUE(ours.has_value());
        // The headers are compared as JSON values, so key order and spacing do not matter.
        EXPECT_EQ(theirs[i]["headers"], ours->header());
        ASSERT_EQ(theirs[i]["items"].size(), ours->items().size());
        for (std::size_t j = 0; j < ours->items().size(); ++j) {
            const json& item = theirs[i]["items"][j];
            EXPECT_EQ(item["header"], ours->items()[j].header);
            EXPECT_EQ(item["payload"], ours->items()[j].payload);
            // Each payload must also be valid JSON on its own.
            EXPECT_TRUE(json::accept(item["payload"].get<std::string>()));
        }
    }
}

TEST(CrashReportingIntegration, NoSessionEnvelopesAreSentDuringARun) {
    TempDir directory;
    TestHttpServer server;
    const auto environment = base_environment(directory);
    EXPECT_EQ(run_probe({"message", dsn_for(server), "error", "one"}, environment).exit_code, 0);
    EXPECT_EQ(run_probe({"panic", dsn_for(server), "two"}, environment).exit_code, 101);
    EXPECT_EQ(run_probe({"crash", dsn_for(server), "segv"}, environment).term_signal, SIGSEGV);
    EXPECT_EQ(run_probe({"start", dsn_for(server)}, environment).exit_code, 0);
    const auto types = item_types_of(server);
    // Three events and nothing else: the message, the panic, and the crash record sent at the next
    // start; the crash run itself sends nothing.
    EXPECT_EQ(types, (std::vector<std::string>{"event", "event", "event"}));

    // The same run with automatic session tracking on does send them: the check above can see them.
    TestHttpServer tracked;
    EXPECT_EQ(run_probe({"sessions", dsn_for(tracked), "one"}, environment).exit_code, 0);
    const auto tracked_types = item_types_of(tracked);
    // Finding "session" items here shows that item_types_of would have caught them in the runs
    // above.
    EXPECT_NE(std::find(tracked_types.begin(), tracked_types.end(), "session"), tracked_types.end());
}

TEST(CrashReportingIntegration, ProxyFromTheEnvironmentReceivesTheTransportsRequest) {
    struct Case {
        const char* what;
        std::string scheme;            // of the DSN
        std::vector<std::string> to_a; // variables naming proxy A
        std::vector<std::string> to_b; // variables naming proxy B
        // The expected letter also chooses the DSN: every case except 'I' uses a host under
        // .invalid that cannot resolve.
        char expected;                 // 'A', 'B' or 'I' (straight to the ingest server)
    };
    const Case cases[] = {
        {"HTTPS_PROXY for an https endpoint", "https", {"HTTPS_PROXY"}, {}, 'A'},
        {"https_proxy for an https endpoint", "https", {"https_proxy"}, {}, 'A'},
        {"only HTTP_PROXY for an https endpoint", "https", {"HTTP_PROXY"}, {}, 'A'},
        {"only HTTP_PROXY for an http endpoint", "http", {"HTTP_PROXY"}, {}, 'A'},
        {"only http_proxy for an http endpoint", "http", {"http_proxy"}, {}, 'A'},
        {"HTTPS_PROXY wins over the HTTP proxy for https", "https", {"HTTPS_PROXY"}, {"HTTP_PROXY"}, 'A'},
        {"HTTP_PROXY wins over http_proxy", "http", {"HTTP_PROXY"}, {"http_proxy"}, 'A'},
        {"the HTTPS proxy does not apply to http", "http", {"HTTPS_PROXY"}, {"HTTP_PROXY"}, 'B'},
        {"the HTTPS proxy alone leaves http direct", "http", {"HTTPS_PROXY"}, {}, 'I'},
        {"other proxy variables change nothing", "http", {"ALL_PROXY", "all_proxy"}, {}, 'I'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir directory;
        TestHttpServer ingest;
        TestHttpServer proxy_a;
        TestHttpServer proxy_b;
        auto environment = base_environment(directory);
        for (const auto& variable : c.to_a) {
            // Each proxy variable points at a loopback test server standing in as a plain HTTP
            // proxy.
            environment[variable] = "http://127.0.0.1:" + std::to_string(proxy_a.port());
        }
        for (const auto& variable : c.to_b) {
            environment[variable] = "http://127.0.0.1:" + std::to_string(proxy_b.port());
        }
        // A host that resolves nowhere: only a proxy can carry the request (unless it goes direct).
        const std::string dsn = c.expected == 'I'
                                    ? dsn_for(ingest)
                                    : c.scheme + "://" + std::string(public_key) + "@ingest.invalid/42";
        const auto result = run_probe({"message", dsn, "error", "through a proxy"}, environment);
        ASSERT_EQ(result.exit_code, 0) << result.err;

        // Picks the server that must have received the request for this case.
        const TestHttpServer& receiver = c.expected == 'A' ? proxy_a : c.expected == 'B' ? proxy_b : ingest;
        ASSERT_TRUE(receiver.wait_for_requests(1, 60s)) << "gave up after 60 s waiting for the report to arrive";
        const auto request = receiver.requests().at(0);
        if (c.expected == 'I') {
            EXPECT_EQ(request.target, "/api/42/envelope/");
        } else if (c.scheme == "https") {
            EXPECT_EQ(request.method, "CONNECT");
            EXPECT_EQ(request.target, "ingest.invalid:443");
        } else {
            EXPECT_EQ(request.method, "POST");
            // A plain HTTP proxy receives the absolute URL as the request target, with the
            // envelope in the body.
            EXPECT_EQ(request.target, "http://ingest.invalid/api/42/envelope/");
            ASSERT_TRUE(vonu::crash::parse_envelope(request.body).has_value());
        }
        // A total of one shows the request took a single route and was not also sent another way.
        EXPECT_EQ(proxy_a.request_count() + proxy_b.request_count() + ingest.request_count(), 1U)
            << "exactly one of them saw the request";
    }
}

TEST(CrashReportingIntegration, UnreachableIngestDoesNotHoldUpTheStart) {
    // A port nothing listens on.
    const std::uint16_t closed_port = [] {
        // The server lives only inside the lambda; the port is used after it is gone, so no
        // listener holds it.
        TestHttpServer gone;
        return gone.port();
    }();
    // A port whose connections the kernel accepts but nobody ever answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays zero, so the kernel picks a free port, which getsockname then reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes connections into this backlog without any accept, so a client connects
    // and then hears nothing.
    ASSERT_EQ(::listen(silent, 16), 0);
    socklen_t size = sizeof address;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size);
    const std::uint16_t silent_port = ntohs(address.sin_port);

    // Three kinds of unreachable: refused at once, accepted but silent, and an address expected to
    // give no reply at all.
    const std::pair<const char*, std::string> hosts[] = {
        {"closed port", "127.0.0.1:" + std::to_string(closed_port)},
        {"silent listener", "127.0.0.1:" + std::to_string(silent_port)},
        {"non-routable address", "10.255.255.1:9"},
    };
    for (const auto& [what, host] : hosts) {
        SCOPED_TRACE(what);
        TempDir directory;
        const auto result =
            run_probe({"unreachable", "http://" + std::string(public_key) + "@" + host + "/42"},
                      base_environment(directory));
        ASSERT_EQ(result.exit_code, 0) << result.err;
        // Fixed, generous bounds, yet below the 10 s a connection attempt may take: they only catch
        // a start or a report that waits for the network, not a busy machine.
        EXPECT_LT(result.number("init_ms"), 5000);
        EXPECT_LT(result.number("capture_ms"), 5000);
        // elapsed covers the probe's whole run. In unreachable mode the probe ends through
        // std::exit without flushing.
        EXPECT_LT(result.elapsed, 8s) << "the process ends without waiting for the network";
    }
    ::close(silent);
}

TEST(CrashReportingIntegration, UnparsableDsnStopsTheStartWithAPanic) {
    TempDir directory;
    // The DSN has no project id.
    const auto result =
        run_probe({"start", "https://no-project-id@example.com"}, base_environment(directory));
    EXPECT_EQ(result.exit_code, 101);
    // The start-up code runs on the main thread, so the panic names 'main'.
    EXPECT_NE(result.err.find("thread 'main' panicked: invalid value for DSN"), std::string::npos)
        << result.err;
    // No init_ms means the panic came from inside the start-up call, before the timing line was
    // printed.
    EXPECT_FALSE(result.values.contains("init_ms"));
}

} // namespace

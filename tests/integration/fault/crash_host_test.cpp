// A crash-reporting host that cannot be reached or answers slowly, seen through real processes: a
// probe that starts crash reporting as the program does dies of a signal, then starts again
// while the host is away. The start is not held up and the crash record waits for a start that
// can deliver it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <map>

#include "../crash/test_http_server.hpp"
#include "fault_support.hpp"
#include "vonu/build_settings.hpp"
#include "vonu/crash/envelope.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* public_key = "0123456789abcdef0123456789abcdef";

struct Probe {
    int exit_code = -1;
    int signal = 0;
    std::map<std::string, std::string> values;
    Clock::duration elapsed{};
};

// Runs the probe with only HOME and XDG_CACHE_HOME set, so no proxy of the machine applies.
Probe run_probe(const std::vector<std::string>& arguments, const fs::path& dir) {
    std::vector<std::string> argv_text{VONU_CRASH_PROBE};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env_text{"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(),
                                      "XDG_CACHE_HOME=" + (dir / "cache").string()};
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
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const auto started = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    pollfd fd{out[0], POLLIN, 0};
    while (true) {
        if (Clock::now() - started > 30s) {
            ::kill(child, SIGKILL);
            ADD_FAILURE() << "the probe hung";
            break;
        }
        if (::poll(&fd, 1, 100) <= 0) {
            continue;
        }
        char buffer[1024];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    Probe probe;
    probe.elapsed = Clock::now() - started;
    probe.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    probe.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (const auto equals = line.find('='); equals != std::string::npos) {
            probe.values[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return probe;
}

std::size_t records(const fs::path& dir) {
    std::size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator it(dir / "cache" / std::string(vonu::settings::identifier), error), end;
         !error && it != end; it.increment(error)) {
        count += it->path().extension() == ".record" ? 1 : 0;
    }
    return count;
}

std::string dsn(int port) {
    return "http://" + std::string(public_key) + "@127.0.0.1:" + std::to_string(port) + "/42";
}

std::size_t crash_events(const crash_test::TestHttpServer& server) {
    std::size_t count = 0;
    for (const auto& request : server.requests()) {
        if (auto envelope = vonu::crash::parse_envelope(request.body)) {
            for (const auto& item : envelope->items()) {
                count += item.type() == "event" && item.payload.find("SIGSEGV") != std::string::npos ? 1 : 0;
            }
        }
    }
    return count;
}

TEST(FaultCrashHost, UnreachableOrSlowHostDelaysNoStartAndLosesNoCrash) {
    const int closed_port = [] {
        crash_test::TestHttpServer gone;
        return gone.port();
    }();
    fault::SilentListener silent;
    // Answers only after the start has given up waiting and ended.
    crash_test::TestHttpServer slow(crash_test::TestHttpServer::Options{.response_delay = 8s});
    const std::vector<std::pair<std::string, int>> hosts = {
        {"closed port", closed_port}, {"silent listener", silent.port()}, {"slow answer", slow.port()}};
    for (const auto& [what, port] : hosts) {
        SCOPED_TRACE(what);
        const auto dir = fault::make_temp_dir("fault-crash");
        crash_test::TestHttpServer live;
        ASSERT_EQ(run_probe({"crash", dsn(live.port()), "segv"}, dir).signal, SIGSEGV);
        ASSERT_EQ(records(dir), 1U);

        const auto away = run_probe({"start", dsn(port)}, dir);
        ASSERT_EQ(away.exit_code, 0);
        // Generous, yet below the slow host's 8 s: it only catches a start that waits for the
        // network, not a busy machine.
        EXPECT_LT(std::stol(away.values.at("init_ms")), 5000);
        EXPECT_EQ(records(dir), 1U) << "the crash waits for the next start";

        const auto back = run_probe({"start", dsn(live.port())}, dir);
        ASSERT_EQ(back.exit_code, 0);
        EXPECT_EQ(crash_events(live), 1U);
        EXPECT_EQ(records(dir), 0U);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
}

} // namespace

// Second starts and links on real processes: the program under test runs in this process (so the
// test can read what its pages received), further starts of the program run as processes of
// their own on the same private session bus and X server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "exit_handling.hpp"
#include "startup.hpp"
#include "vonu/build_settings.hpp"
#include "vonu/config/context.hpp"
#include "vonu/shell/assets/embedded.hpp"
#include "vonu/shell/gtk/backend.hpp"
#include "vonu/shell/plugins/plugins.hpp"
#include "support/real_app.hpp"

// Declared here for start_program, which copies this process's environment into each start it
// spawns.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vonu::test::command_output;
using vonu::test::eval;
using vonu::test::eventually;
using vonu::test::page_ready;
using vonu::shell::AppHandle;

// Empty when VONU_DESKTOP_BINARY is unset; the fixture and each plain test assert on that before
// spawning anything.
std::string program() {
    const char* path = std::getenv("VONU_DESKTOP_BINARY");
    return path != nullptr ? path : "";
}

// A temporary home with its own XDG folders, for this process and every start it makes.
fs::path private_home() {
    // mkdtemp replaces the XXXXXX in place, so the writable buffer of `pattern` becomes the
    // created path; on failure the empty path returned is what the callers assert against.
    std::string pattern = (fs::temp_directory_path() / "deeplinks-home-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    const fs::path home = pattern;
    // The variables are overwritten in this process's own environment, so the in-process
    // application and every start spawned later through start_program share this home, whatever
    // the outer environment held.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
    return home;
}

// Removes a private home when the test ends.
struct HomeCleanup {
    // Copying is deleted so that only one object ever removes the directory.
    explicit HomeCleanup(fs::path path) : home(std::move(path)) {}
    HomeCleanup(const HomeCleanup&) = delete;
    HomeCleanup& operator=(const HomeCleanup&) = delete;
    // Uses the error_code overload because a destructor must not throw; an empty path, from a
    // failed private_home, is left alone.
    ~HomeCleanup() {
        std::error_code ignored;
        if (!home.empty()) {
            fs::remove_all(home, ignored);
        }
    }
    fs::path home;
};

// A start of the program as a process of its own; its output goes to a file for the failure text.
struct Start {
    // Stays -1 when the spawn failed; callers assert a positive pid before waiting on it.
    pid_t pid = -1;
    fs::path log;
};

// The argv and envp pointers point into `all` and `env_strings`, which stay alive until
// posix_spawn has returned. Each `extra_env` entry is expected as KEY=VALUE: it replaces any
// inherited variable starting with "KEY=". For example, "DBUS_SESSION_BUS_ADDRESS=unix:path=/x"
// drops the inherited bus address and appends the new one.
Start start_program(const std::vector<std::string>& args, const fs::path& log,
                    const std::vector<std::string>& extra_env = {}, const std::optional<fs::path>& cwd = {}) {
    std::vector<std::string> all = {program()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : all) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        env_strings.emplace_back(*e);
    }
    for (const auto& extra : extra_env) {
        const auto key = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env_strings, [&](const std::string& e) { return e.starts_with(key); });
        env_strings.push_back(extra);
    }
    std::vector<char*> envp;
    for (auto& e : env_strings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The log is opened as descriptor 1 and truncated, then duplicated onto 2. The duplication
    // must come after the open, so that stdout and stderr both end up in the same file.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (cwd) {
        // A GNU extension: the child starts in `cwd`, which the single-instance test reads back as
        // the working directory handed over.
        posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    }
    Start start{.pid = -1, .log = log};
    // posix_spawn does no PATH search, so VONU_DESKTOP_BINARY must be a path to the program. The
    // pid is reset to -1 because its content is not to be relied on after a failed spawn.
    if (posix_spawn(&start.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        start.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return start;
}

// Gives empty text when the log cannot be opened, so failure messages still print.
std::string read_file(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The exit status, or nothing when the process is still running at the deadline.
std::optional<int> wait_for_exit(const Start& start, std::chrono::seconds limit = 120s) {
    // The lambda returns true to end the wait in two cases: once waitpid reports the child, or
    // once waitpid fails, for example for a pid that is not a child. Only the first case sets a
    // status. A death by signal is reported shell-style, so SIGKILL (9) becomes 137.
    std::optional<int> status;
    eventually(
        [&] {
            int raw = 0;
            const pid_t done = waitpid(start.pid, &raw, WNOHANG);
            if (done == start.pid) {
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                return true;
            }
            return done < 0;
        },
        limit);
    return status;
}

// The process that owns the program's name on the session bus, if any.
std::optional<pid_t> bus_owner() {
    // Asks the bus daemon which process owns the well-known name settings::identifier. When nobody
    // owns it, gdbus fails, its error text is discarded, and the output lacks "uint32 ".
    const auto out =
        command_output("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                "--method org.freedesktop.DBus.GetConnectionUnixProcessID " +
                std::string(vonu::settings::identifier) + " 2>/dev/null");
    // "(uint32 1234,)"
    const auto number = out.find("uint32 ");
    if (number == std::string::npos) {
        return std::nullopt;
    }
    // The offset 7 skips "uint32 "; stol stops at the comma, so "(uint32 1234,)" yields 1234.
    return static_cast<pid_t>(std::stol(out.substr(number + 7)));
}

// A page-side listener for "deep-link", through the bridge like the page's own code; returns
// once the shell has it.
::testing::AssertionResult listen_in_page(AppHandle app, const std::string& label) {
    // The page collects the events into window.__links, which page_links reads back.
    return vonu::test::record_in_page(app, label, "deep-link", "__links");
}

// eval returns the JSON text of the expression's value, so two parses are needed: the first yields
// the string made by JSON.stringify, the second the array. Any parse failure or unexpected shape
// gives an empty list. Elements that are not strings are kept as their JSON text.
std::vector<std::string> page_links(AppHandle app, const std::string& label) {
    const auto value =
        nlohmann::json::parse(eval(app, label, "JSON.stringify(window.__links || [])"), nullptr, false);
    if (!value.is_string()) {
        return {};
    }
    const auto links = nlohmann::json::parse(value.get<std::string>(), nullptr, false);
    std::vector<std::string> out;
    if (links.is_array()) {
        for (const auto& link : links) {
            out.push_back(link.is_string() ? link.get<std::string>() : link.dump());
        }
    }
    return out;
}

// Both lists are sorted so that arrival order does not matter, while duplicates still do: two
// copies of one link never equal one expected copy.
bool page_received(AppHandle app, const std::string& label, std::vector<std::string> expected) {
    std::ranges::sort(expected);
    return eventually([&] {
        auto links = page_links(app, label);
        std::ranges::sort(links);
        return links == expected;
    });
}

class DeepLinksIntegration : public ::testing::Test {
protected:
    // An ASSERT here stops the test before its body runs; the new home also replaces the
    // environment left by an earlier test.
    void SetUp() override {
        ASSERT_FALSE(program().empty()) << "VONU_DESKTOP_BINARY names the program";
        m_home = private_home();
        ASSERT_FALSE(m_home.empty());
    }
    // The cleanup object removes the home as TearDown's scope ends.
    void TearDown() override { HomeCleanup cleanup{m_home}; }

    // Builds the program in this process and runs `checks` on a thread of their own while the
    // loop runs; `before_run` sees the built application.
    void run_app(const std::function<void(AppHandle)>& checks,
                 const std::function<void(AppHandle)>& before_run = {}) {
        // If the build fails, the ASSERT returns before the checker thread exists, so there is
        // nothing to join. `before_run` runs before the loop, which is the only point where a
        // listener can catch events raised during startup.
        auto builder = vonu::app::make_builder();
        auto context = vonu::app::create_context_on_thread(
            [] { return vonu::config::build_app_context(vonu::shell::assets::embedded_asset_table()); });
        auto app = builder.build(std::move(context), vonu::shell::gtk::make_backend());
        ASSERT_TRUE(app) << app.error().message;
        auto handle = app->handle();
        if (before_run) {
            before_run(handle);
        }
        // handle.exit(0) is reached whether or not the checks pass. An ASSERT inside `checks`
        // returns only from `checks`, so run() still ends and the join does not hang.
        std::thread checker([&] {
            if (eventually([&] { return page_ready(handle, "main"); })) {
                checks(handle);
            } else {
                ADD_FAILURE() << "the main page never became ready";
            }
            handle.exit(0);
        });
        EXPECT_EQ(app->run(vonu::app::handle_run_event), 0);
        checker.join();
    }

    // A second start that must hand over and end with 0.
    void second_start(const std::vector<std::string>& args, const std::string& name) {
        // The log is named after `name` inside the private home, so each start's output is shown
        // on failure.
        const auto start = start_program(args, m_home / (name + ".log"));
        ASSERT_GT(start.pid, 0);
        const auto status = wait_for_exit(start);
        EXPECT_EQ(status, std::optional<int>(0)) << name << " output:\n" << read_file(start.log);
        // A start still running at the deadline is killed and reaped, so no process outlives the
        // test.
        if (!status) {
            kill(start.pid, SIGKILL);
            waitpid(start.pid, nullptr, 0);
        }
    }

    fs::path m_home;
};

TEST_F(DeepLinksIntegration, SecondStartHandsOverItsLinkAndEnds) {
    run_app([&](AppHandle app) {
        // Confirms this process holds the bus name before anything else, so the later starts must
        // hand over to it.
        ASSERT_EQ(bus_owner(), std::optional<pid_t>(getpid())) << "this process is the running instance";
        ASSERT_TRUE(listen_in_page(app, "main"));
        auto main = *app.get_window("main");
        ASSERT_TRUE(main.hide());
        // An unknown visibility counts as visible here and as hidden in the later checks, so
        // neither wait passes on a failed query.
        ASSERT_TRUE(eventually([&] { return !main.is_visible().value_or(true); }));

        // The link goes as one argument with a literal space and is expected back unchanged. In
        // the first-start test, by contrast, the page expects the space percent-encoded.
        second_start({"vonu://chat/abc?sessionId=x y"}, "second");
        EXPECT_TRUE(page_received(app, "main", {"vonu://chat/abc?sessionId=x y"}));
        EXPECT_TRUE(eventually([&] { return main.is_visible().value_or(false); })) << "main is brought back";

        // A start without a link brings main back and sends nothing.
        ASSERT_TRUE(main.hide());
        ASSERT_TRUE(eventually([&] { return !main.is_visible().value_or(true); }));
        second_start({}, "plain");
        EXPECT_TRUE(eventually([&] { return main.is_visible().value_or(false); }));
        // Still exactly the one earlier link, so the plain start raised no deep-link event.
        EXPECT_EQ(page_links(app, "main"), std::vector<std::string>{"vonu://chat/abc?sessionId=x y"});
    });
}

TEST_F(DeepLinksIntegration, FirstStartLinkIsDelivered) {
    // This process was started with "vonu://agent/first?sessionId=a b" and a link of another scheme.
    std::mutex mutex;
    std::vector<std::string> delivered;
    run_app(
        [&](AppHandle app) {
            EXPECT_TRUE(eventually([&] {
                std::lock_guard lock(mutex);
                return !delivered.empty();
            }));
            {
                std::lock_guard lock(mutex);
                // Exactly one entry: the runner's link of another scheme never appears.
                EXPECT_EQ(delivered, std::vector<std::string>{"vonu://agent/first?sessionId=a%20b"});
            }
            EXPECT_TRUE(app.get_window("main")->is_visible().value_or(false));
            // The page can still ask for the links of this start.
            eval(app, "main",
                 "(window.__VONU_IPC__.invoke('plugin:deep-link|get_current', {})"
                 ".then(v => window.__current = JSON.stringify({ok: v}), e => window.__current = "
                 "JSON.stringify({err: e})), 0)");
            std::string current;
            EXPECT_TRUE(eventually([&] {
                current = eval(app, "main", "window.__current || ''");
                // eval returns JSON text, so an unset __current reads as two quote characters;
                // "<failed>" is treated as an eval that did not run, and the wait continues.
                return current != "\"\"" && current != "<failed>";
            }));
            const auto text = nlohmann::json::parse(current, nullptr, false);
            ASSERT_TRUE(text.is_string()) << current;
            EXPECT_EQ(nlohmann::json::parse(text.get<std::string>(), nullptr, false),
                      nlohmann::json::parse(R"({"ok":["vonu://agent/first?sessionId=a%20b"]})"));
        },
        [&](AppHandle app) {
            // Registered before the loop runs, as the pages' own listeners cannot be.
            app.listen("deep-link", [&](const nlohmann::json& link) {
                std::lock_guard lock(mutex);
                delivered.push_back(link.is_string() ? link.get<std::string>() : link.dump());
            });
        });
}

TEST_F(DeepLinksIntegration, LinksReachEveryPageIncludingThePopout) {
    run_app([&](AppHandle app) {
        // The trailing ", 0" makes the evaluated expression a plain number rather than the pending
        // promise.
        eval(app, "main", "(window.__VONU_IPC__.invoke('toggle_popout_chat', {agentId: 'agent_42'}), 0)");
        ASSERT_TRUE(eventually([&] { return app.get_window("popout-chat").has_value(); }));
        // Both windows must exist and be ready before the listeners are added, or the popout could
        // miss the link.
        ASSERT_TRUE(eventually([&] { return page_ready(app, "popout-chat"); }));
        ASSERT_TRUE(listen_in_page(app, "main"));
        ASSERT_TRUE(listen_in_page(app, "popout-chat"));

        // Only the lowercase-scheme link is expected on either page, so the flag and the
        // differently cased scheme are not delivered.
        second_start({"--launched-at-login", "vonu://agent/7?sessionId=s1", "Vonu://ignored"}, "second");
        EXPECT_TRUE(page_received(app, "main", {"vonu://agent/7?sessionId=s1"}));
        EXPECT_TRUE(page_received(app, "popout-chat", {"vonu://agent/7?sessionId=s1"}));
    });
}

TEST_F(DeepLinksIntegration, TwentySecondStartsAtOnceLeaveOneInstance) {
    run_app([&](AppHandle app) {
        ASSERT_TRUE(listen_in_page(app, "main"));
        std::vector<Start> starts;
        std::vector<std::string> links;
        for (int i = 0; i < 20; ++i) {
            // Each link differs by index and carries a space, so a lost, duplicated or mangled
            // link shows in the comparison.
            links.push_back("vonu://chat/c" + std::to_string(i) + "?sessionId=s " + std::to_string(i));
            // All twenty starts are spawned before any is waited on, so they race for the bus name
            // and the handover together.
            starts.push_back(start_program({links.back()}, m_home / ("start-" + std::to_string(i) + ".log")));
            ASSERT_GT(starts.back().pid, 0);
        }
        for (std::size_t i = 0; i < starts.size(); ++i) {
            // The deadline is longer than the default, since twenty starts compete at once.
            const auto status = wait_for_exit(starts[i], 240s);
            EXPECT_EQ(status, std::optional<int>(0)) << "start " << i << " output:\n"
                                                     << read_file(starts[i].log);
            if (!status) {
                kill(starts[i].pid, SIGKILL);
                waitpid(starts[i].pid, nullptr, 0);
            }
        }
        EXPECT_EQ(bus_owner(), std::optional<pid_t>(getpid())) << "this process is still the one instance";
        EXPECT_TRUE(page_received(app, "main", links));
        // Each link once.
        EXPECT_EQ(page_links(app, "main").size(), links.size());
    });
}

TEST_F(DeepLinksIntegration, KilledInstanceDoesNotBlockTheNextStart) {
    auto first = start_program({}, m_home / "killed.log");
    ASSERT_GT(first.pid, 0);
    // The wait result is kept and asserted only after the kill below, so the process is killed and
    // reaped even when it never took the name.
    const bool owned = eventually([&] { return bus_owner() == std::optional<pid_t>(first.pid); }, 120s);
    kill(first.pid, SIGKILL);
    waitpid(first.pid, nullptr, 0);
    ASSERT_TRUE(owned) << "the first start never became the running instance:\n" << read_file(first.log);
    // The next start comes once the bus has noticed that the killed one is gone, as a user's would.
    ASSERT_TRUE(eventually([] { return !bus_owner().has_value(); }))
        << "the bus still names the killed instance as the owner";

    // By now the killed owner is gone, so this process must take the name and serve the next
    // start.
    run_app([&](AppHandle app) {
        EXPECT_EQ(bus_owner(), std::optional<pid_t>(getpid()));
        ASSERT_TRUE(listen_in_page(app, "main"));
        second_start({"vonu://chat/after-kill"}, "second");
        EXPECT_TRUE(page_received(app, "main", {"vonu://chat/after-kill"}));
    });
}

// The plugin alone, with a callback of the test's own.
TEST(DeepLinksSingleInstance, HandsArgumentsAndWorkingDirectoryToAWorker) {
    ASSERT_FALSE(program().empty());
    const auto home = private_home();
    ASSERT_FALSE(home.empty());
    HomeCleanup cleanup{home};
    // The folder name contains a space, so the working directory must arrive intact.
    const fs::path cwd = home / "a folder";
    fs::create_directories(cwd);

    struct Received {
        std::vector<std::string> args;
        std::string working_directory;
        bool on_main_thread = true;
    };
    std::mutex mutex;
    std::optional<Received> received;
    vonu::shell::Builder builder;
    ASSERT_TRUE(builder.add_plugin(vonu::shell::plugins::make_single_instance_plugin(
        [&](AppHandle app, std::vector<std::string> args, std::string working_directory) {
            std::lock_guard lock(mutex);
            // The callback may run on another thread than the checker, hence the mutex around
            // `received`.
            received = Received{std::move(args), std::move(working_directory), app.is_main_thread()};
        })));
    auto context = vonu::app::create_context_on_thread(
        [] { return vonu::config::build_app_context(vonu::shell::assets::embedded_asset_table()); });
    // With no windows configured there are no pages, so the test sees only what the plugin's
    // callback receives.
    context.config.windows.clear();
    auto app = builder.build(std::move(context), vonu::shell::gtk::make_backend());
    ASSERT_TRUE(app) << app.error().message;
    auto handle = app->handle();
    std::thread checker([&] {
        // The arguments include an empty string and flags, and they are expected back unfiltered
        // and in order, preceded by the program path.
        const std::vector<std::string> args = {"vonu://x y", "--launched-at-login", "", "--help", "plain"};
        auto start = start_program(args, home / "second.log", {}, cwd);
        const auto status = wait_for_exit(start);
        EXPECT_EQ(status, std::optional<int>(0)) << read_file(start.log);
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return received.has_value();
        }));
        {
            std::lock_guard lock(mutex);
            if (received) {
                std::vector<std::string> expected = {program()};
                expected.insert(expected.end(), args.begin(), args.end());
                EXPECT_EQ(received->args, expected);
                EXPECT_EQ(received->working_directory, cwd.string());
                EXPECT_FALSE(received->on_main_thread) << "the callback runs on a worker";
            }
        }
        handle.exit(0);
    });
    // No run-event handler is passed: only the plugin and the checker's exit end the loop.
    EXPECT_EQ(app->run({}), 0);
    checker.join();
}

TEST(DeepLinksSingleInstance, WithoutASessionBusEveryStartRuns) {
    ASSERT_FALSE(program().empty());
    const auto home = private_home();
    ASSERT_FALSE(home.empty());
    HomeCleanup cleanup{home};
    // Points the bus at a socket file that is never created, so neither start can reach a session
    // bus.
    const std::string no_bus = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string();
    auto first = start_program({}, home / "first.log", {no_bus});
    auto second = start_program({"vonu://chat/1"}, home / "second.log", {no_bus});
    ASSERT_GT(first.pid, 0);
    ASSERT_GT(second.pid, 0);
    const bool both = eventually(
        [&] {
            const auto ids = command_output("xdotool search --onlyvisible --name '^Vonu \\(dev\\)$' 2>/dev/null");
            // xdotool prints one window id per line, so counting newlines counts the matching
            // visible windows.
            return std::ranges::count(ids, '\n') >= 2;
        },
        120s);
    EXPECT_TRUE(both) << "two windows of two running starts";
    // waitpid with WNOHANG returns 0 only while the child is still running, so both starts must be
    // alive here.
    EXPECT_EQ(waitpid(first.pid, nullptr, WNOHANG), 0) << read_file(first.log);
    EXPECT_EQ(waitpid(second.pid, nullptr, WNOHANG), 0) << read_file(second.log);
    for (const auto& start : {first, second}) {
        kill(start.pid, SIGKILL);
        waitpid(start.pid, nullptr, 0);
    }
}

} // namespace

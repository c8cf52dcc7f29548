// A store writer killed with SIGKILL at random moments: the file on disk must always be one whole
// version, old or new, and the store must open from it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "vonu/shell/plugins/store.hpp"

namespace {

namespace fs = std::filesystem;
using vonu::shell::plugins::Store;
using vonu::shell::plugins::StoreOptions;

// Large enough that a write takes a while, so that kills land inside writes too.
std::string payload_for(std::int64_t generation) {
    std::string text(96 * 1024, 'a');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char>('a' + (static_cast<std::size_t>(generation) + i) % 26);
    }
    return text;
}

StoreOptions manual_saves() {
    StoreOptions options;
    options.auto_save = std::nullopt;
    return options;
}

// Saves generation after generation until it is killed.
[[noreturn]] void write_forever(const fs::path& file) {
    auto store = Store::open(file, "state", manual_saves());
    if (!store) {
        _exit(3);
    }
    std::int64_t generation = (*store)->get("generation").value_or(0).get<std::int64_t>();
    while (true) {
        ++generation;
        (*store)->set("payload", payload_for(generation));
        (*store)->set("generation", generation);
        if (!(*store)->save()) {
            _exit(4);
        }
    }
}

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t temporary_files(const fs::path& directory) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(directory)) {
        count += entry.path().filename().string().starts_with(".state.json.") ? 1 : 0;
    }
    return count;
}

TEST(FaultStore, WriterKilledAtRandomPointsLeavesOneWholeVersion) {
    // In memory where the system has it: a kill is what this is about, not a slow disk, and a
    // writer killed inside a long fsync only dies once it returns.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "fault-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path directory = pattern;
    const fs::path file = directory / "state.json";
    // One open and save as the writer does them, timed: kills are spread over a few of those, so
    // they land before, inside and between writes however fast this build is.
    const auto started = std::chrono::steady_clock::now();
    {
        auto store = Store::open(file, "state", manual_saves());
        ASSERT_TRUE(store);
        (*store)->set("payload", payload_for(0));
        (*store)->set("generation", 0);
        ASSERT_TRUE((*store)->save());
    }
    const auto one_write =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();

    std::mt19937 random(20240501);
    std::uniform_int_distribution<long> delay_us(0, std::max<long>(20000, 4 * one_write));
    std::int64_t last = 0;
    int advanced = 0;
    for (int round = 0; round < 200; ++round) {
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            write_forever(file);
        }
        usleep(static_cast<useconds_t>(delay_us(random)));
        ASSERT_EQ(kill(writer, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own with " << WEXITSTATUS(status);

        const auto text = read_all(file);
        ASSERT_FALSE(text.empty()) << "round " << round << ": the file is empty";
        const auto parsed = nlohmann::json::parse(text, nullptr, false);
        ASSERT_TRUE(parsed.is_object())
            << "round " << round << ": the file is torn (" << text.size() << " bytes)";
        ASSERT_TRUE(parsed.contains("generation") && parsed["generation"].is_number_integer());
        const auto generation = parsed["generation"].get<std::int64_t>();
        ASSERT_EQ(parsed.value("payload", std::string()), payload_for(generation))
            << "round " << round << ": the payload belongs to another version";
        ASSERT_GE(generation, last) << "a newer version was lost";
        advanced += generation > last ? 1 : 0;
        last = generation;
        ASSERT_TRUE(Store::open(file, "state", manual_saves())) << "round " << round;
    }
    // Otherwise the kills all came before the first write and the loop proved nothing.
    EXPECT_GT(advanced, 20);

    // Temporary files of killed writers do not pile up: the next open clears them.
    {
        auto store = Store::open(file, "state", manual_saves());
        ASSERT_TRUE(store);
        ASSERT_TRUE((*store)->save());
    }
    EXPECT_EQ(temporary_files(directory), 0U);
    std::error_code ignored;
    fs::remove_all(directory, ignored);
}

} // namespace

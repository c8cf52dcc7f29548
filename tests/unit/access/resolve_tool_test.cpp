// The build-time resolver must stop the build on faulty data. The tables it writes for the real
// data are checked by the other tests of this folder; here only its refusals are.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One tool run: the exit code when the process ended normally (else -1), and all it wrote to
// stdout and stderr together.
struct ToolRun {
    int status = -1;
    std::string output;
};

// Gives each test its own scratch directory for input files and the tool's output, and runs the
// resolver as a child process.
class AccessResolveTool : public ::testing::Test {
protected:
    void SetUp() override {
        // The name joins the process id and the test name, so concurrent test processes and
        // separate tests never share files. Leftovers from an earlier run are removed first.
        m_dir = fs::temp_directory_path() / ("vonu-resolve-access-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string write(const std::string& name, const std::string& text) {
        const fs::path path = m_dir / name;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the tool reads it. An existing file of the same name is replaced.
        std::ofstream(path) << text;
        return path.string();
    }

    fs::path output() const { return m_dir / "tables.cpp"; }

    // Builds a shell command: the resolver path from VONU_RESOLVE_ACCESS, then --profile and
    // --output, then the extra arguments, then the manifest paths, each in single quotes. "2>&1"
    // sends error messages into the pipe as well.
    ToolRun run(const std::vector<std::string>& manifests, const std::string& profile,
                const std::vector<std::string>& extra = {}) {
        std::string command = std::string("'") + VONU_RESOLVE_ACCESS + "' --profile '" + profile +
                              "' --output '" + output().string() + "'";
        for (const auto& arg : extra) {
            command += " '" + arg + "'";
        }
        for (const auto& manifest : manifests) {
            command += " '" + manifest + "'";
        }
        command += " 2>&1";
        ToolRun result;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) {
            // If popen fails, status stays -1 and output stays empty.
            return result;
        }
        std::array<char, 512> buffer{};
        // fgets reads at most 511 characters per call, so a long line arrives in pieces, appended
        // in order.
        while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) {
            result.output += buffer.data();
        }
        const int status = ::pclose(pipe);
        // A tool ended by a signal reports -1 instead of a code.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    // Two small plugins: "alpha" with a default set, "beta" without one.
    std::vector<std::string> manifests() {
        return {write("alpha.json",
                      R"({"key": "alpha", "commands": ["run_it", "stop"], "default": ["allow-run-it"]})"),
                write("beta.json", R"({"key": "beta", "commands": ["go"]})")};
    }

    // Wraps the given array items, passed without brackets, into a profile for window "main"
    // marked local.
    std::string profile(const std::string& permissions) {
        return write("profile.json",
                     R"({"windows": ["main"], "local": true, "permissions": [)" + permissions + "]}");
    }

private:
    fs::path m_dir;
};

TEST_F(AccessResolveTool, WritesTablesForSoundData) {
    // The permissions mix a plugin's default set, one permission of a plugin that has no default
    // set, and an object entry whose URL uses ${HOST}. --setting HOST=example.test fills that in,
    // so exit 0 and a written output file are expected.
    const auto result = run(
        manifests(),
        profile(
            R"("alpha:default", "beta:allow-go", {"identifier": "alpha:allow-stop", "allow": [{"url": "https://${HOST}/*"}]})"),
        {"--setting", "HOST=example.test"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(fs::exists(output()));
}

// Each case gives one faulty permission list over the same two manifests. It expects exit code 1,
// the tool's "resolve_access: error:" prefix, its own message and no output file. Plugin keys keep
// their case, so "Alpha" is unknown.
TEST_F(AccessResolveTool, RefusesFaultyData) {
    struct Case {
        const char* name;
        std::string permissions;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"unknown plugin", R"("gamma:default")", "no manifest has the plugin key \"gamma\""},
        {"unknown permission", R"("alpha:allow-fly")", "manifest alpha has no permission \"allow-fly\""},
        {"no default set", R"("beta:default")", "manifest beta has no default set"},
        {"no plugin key", R"("allow-go")", "is not of the form <plugin key>:<identifier>"},
        {"cut key", R"("alpha:")", "is not of the form <plugin key>:<identifier>"},
        {"case", R"("Alpha:default")", "no manifest has the plugin key \"Alpha\""},
        {"unknown setting", R"({"identifier": "alpha:default", "allow": [{"url": "https://${NOPE}/"}]})",
         "no build setting \"NOPE\""},
        {"unterminated setting", R"({"identifier": "alpha:default", "allow": [{"url": "https://${HOST/"}]})",
         "unterminated"},
    };
    for (const auto& c : cases) {
        // Removing the output first means the final check shows that this run wrote nothing, not a
        // file left by the previous case.
        fs::remove(output());
        const auto result = run(manifests(), profile(c.permissions), {"--setting", "HOST=example.test"});
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_NE(result.output.find("resolve_access: error:"), std::string::npos)
            << c.name << ": " << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << c.name << ": " << result.output;
        EXPECT_FALSE(fs::exists(output())) << c.name;
    }
}

// Each faulty manifest is given alone as alpha, with a profile asking for alpha:default. Each case
// expects exit 1, its message and no output file. Set references, upper-case command names,
// misspelled fields such as "defaults", duplicate identifiers and allow lists naming undeclared
// commands all stop the tool.
TEST_F(AccessResolveTool, RefusesFaultyManifests) {
    struct Case {
        const char* name;
        std::string manifest;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"dangling default member", R"({"key": "alpha", "commands": ["run"], "default": ["allow-walk"]})",
         "default set member \"allow-walk\" names no permission"},
        {"dangling set reference", R"({"key": "alpha", "commands": ["run"], "default": ["beta:default"]})",
         "default set member \"beta:default\" names nothing"},
        {"self-including set", R"({"key": "alpha", "commands": ["run"], "default": ["alpha:default"]})",
         "includes itself"},
        {"upper-case command", R"({"key": "alpha", "commands": ["Run"], "default": []})",
         "not a well-formed"},
        {"clashing identifier",
         R"({"key": "alpha", "commands": ["run"], "permissions": [{"identifier": "allow-run"}], "default": []})",
         "declared twice"},
        {"unknown field", R"({"key": "alpha", "commands": [], "defaults": []})",
         "unknown field \"defaults\""},
        {"undeclared command",
         R"({"key": "alpha", "commands": ["run"], "permissions": [{"identifier": "allow-all", "allow": ["walk"]}]})",
         "is not among the manifest's commands"},
    };
    for (const auto& c : cases) {
        fs::remove(output());
        const auto result = run({write("alpha.json", c.manifest)}, profile(R"("alpha:default")"));
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << c.name << ": " << result.output;
        EXPECT_FALSE(fs::exists(output())) << c.name;
    }
}

} // namespace

// Installs that fail half-way for reasons outside the package: a write error from the file system
// and a process killed at random moments. The installed program is either the old one or the
// new one, whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <random>

#include "updater_test_support.hpp"
#include "vonu/updater/install.hpp"
#include "vonu/updater/install_folder.hpp"

namespace {

namespace t = vonu::updater::testing;
namespace fs = std::filesystem;

std::vector<t::ArchiveEntry> new_bundle() {
    std::string big(1024 * 1024, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    }
    return {t::dir_entry("Vonu"),
            t::dir_entry("Vonu/bin"),
            t::file_entry("Vonu/bin/vonu", "#!/bin/sh\necho 0.0.2\n", 0755),
            t::file_entry("Vonu/VERSION", "0.0.2"),
            t::file_entry("Vonu/lib.so", big),
            t::file_entry("Vonu/tail", "last file")};
}

// The old program, as an install of its own.
void install_old_into(const fs::path& install) {
    std::error_code ignored;
    fs::remove_all(install, ignored);
    fs::create_directories(install / "bin");
    t::write_text(install / "VERSION", "0.0.1");
    t::write_text(install / "bin" / "vonu", "old");
    if (!vonu::updater::write_install_marker(install)) {
        throw std::runtime_error("cannot write the install marker");
    }
}

std::expected<void, vonu::updater::Error> install(const std::vector<std::uint8_t>& package, const fs::path& into) {
    return vonu::updater::install_verified_archive(package, into, "bin/vonu");
}

class FaultUpdatePackage : public ::testing::Test {
protected:
    void SetUp() override { install_old(); }

    void install_old() {
        install_old_into(m_install);
        m_old = t::snapshot(m_install);
    }

    std::vector<std::string> names_beside_the_install() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir.path())) {
            names.push_back(entry.path().filename().string());
        }
        std::ranges::sort(names);
        return names;
    }

    t::TempDir m_dir;
    fs::path m_install = m_dir.path() / "app";
    std::map<std::string, std::string> m_old;
};

TEST_F(FaultUpdatePackage, WriteErrorHalfWayLeavesTheInstallUnchanged) {
    const auto package = t::make_tar_gz(new_bundle());
    // In a child of its own: the file-size limit makes the big file's write fail half-way, as a
    // full disk would.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{256 * 1024, 256 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        const auto installed = install(package, m_install);
        _exit(installed                                                                ? 10
              : installed.error().message.starts_with("cannot unpack \"Vonu/lib.so\"") ? 0
                                                                                       : 11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: it installed; 11: it failed elsewhere than in the big file";
    EXPECT_EQ(t::snapshot(m_install), m_old);
    EXPECT_EQ(names_beside_the_install(), std::vector<std::string>{"app"})
        << "the staging directory is removed";
}

TEST_F(FaultUpdatePackage, InstallKilledAtAnyPointLeavesTheOldOrTheNewProgram) {
    const auto package = t::make_tar_gz(new_bundle());
    std::map<std::string, std::string> fresh;
    {
        // The whole new program, as a finished install leaves it.
        t::TempDir reference;
        install_old_into(reference.path() / "app");
        ASSERT_TRUE(install(package, reference.path() / "app"));
        fresh = t::snapshot(reference.path() / "app");
    }
    // One install by a child, as the rounds run it, left to finish and timed: the kills are spread
    // over about three of those however fast this build and the machine are.
    const auto started = std::chrono::steady_clock::now();
    const pid_t timed = fork();
    ASSERT_GE(timed, 0);
    if (timed == 0) {
        _exit(install(package, m_install) ? 0 : 1);
    }
    int timed_status = 0;
    ASSERT_EQ(waitpid(timed, &timed_status, 0), timed);
    ASSERT_TRUE(WIFEXITED(timed_status) && WEXITSTATUS(timed_status) == 0);
    const auto one_install =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
            .count();
    ASSERT_EQ(t::snapshot(m_install), fresh);
    install_old();

    std::mt19937 random(7);
    // Log-uniform: as many kills early in an install as late.
    std::uniform_real_distribution<double> log_delay(
        std::log(100.0), std::log(static_cast<double>(std::max<long>(30000, 3 * one_install))));
    auto delay_us = [&](std::mt19937& engine) { return static_cast<long>(std::exp(log_delay(engine))); };
    int old_seen = 0;
    int new_seen = 0;
    for (int round = 0; round < 60; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            _exit(install(package, m_install) ? 0 : 1);
        }
        usleep(static_cast<useconds_t>(delay_us(random)));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the install failed on its own";
        const auto now = t::snapshot(m_install);
        if (now == m_old) {
            ++old_seen;
        } else {
            ASSERT_EQ(now, fresh) << "round " << round << ": a mixture of the old and the new program";
            ++new_seen;
            install_old();
        }
    }
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);

    // What killed installs left behind goes with the next install.
    ASSERT_TRUE(install(package, m_install));
    EXPECT_EQ(t::snapshot(m_install), fresh);
    EXPECT_EQ(names_beside_the_install(), std::vector<std::string>{"app"});
}

} // namespace

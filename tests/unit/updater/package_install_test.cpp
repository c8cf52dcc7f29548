// How a verified package is put in place per package type, with stand-ins for apt-get and pkexec
// that record what they were asked to do.
#include "updater_test_support.hpp"
#include "vonu/updater/package_install.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vonu::updater {
namespace {

namespace t = vonu::updater::testing;
namespace fs = std::filesystem;

class PackageInstall : public ::testing::Test {
protected:
    void SetUp() override {
        // The text is arbitrary. The tests only check how this path is handed to apt-get.
        t::write_text(m_deb, "a verified package");
        // apt-get's stand-in writes its arguments where the test reads them.
        script(m_apt, "printf '%s\\n' \"$@\" > " + m_log.string() + "\nexit ${FAKE_APT_STATUS:-0}\n");
        // install_verified_package receives this folder and the name "vonu-desktop". A file with
        // that name gives the refusal test's snapshot something that must stay unchanged.
        fs::create_directories(m_install);
        t::write_text(m_install / "vonu-desktop", "0.0.1");
    }

    // fs::permissions replaces the mode by default, so the script ends up exactly owner
    // read/write/execute and can be run directly.
    void script(const fs::path& file, const std::string& body) {
        t::write_text(file, "#!/bin/sh\n" + body);
        fs::permissions(file, fs::perms::owner_all);
    }

    // The tests show that as_root decides whether the pkexec path is put in front of the apt-get
    // command.
    PackageManager manager(bool as_root) const {
        return PackageManager{.apt_get = m_apt, .pkexec = m_pkexec, .as_root = as_root};
    }

    // Why nothing was installed (the error or the outcome's reason); empty when it was installed.
    static std::string why_not(const std::expected<InstallOutcome, Error>& result) {
        if (!result) {
            return result.error().message;
        }
        // A successful install maps to the empty string, so EXPECT_EQ(..., "") both checks success
        // and prints the reason when the install fails.
        return result->installed ? "" : result->not_installed_reason;
    }

    std::expected<InstallOutcome, Error> install(const fs::path& package, const std::string& type, bool as_root) {
        return install_verified_package(package, type, m_install, "vonu-desktop", manager(as_root));
    }

    std::string apt_arguments() const { return fs::exists(m_log) ? t::read_text(m_log) : "<not run>"; }

    // m_dir must be declared before the paths below. Members are initialised in declaration order,
    // and those initialisers call m_dir.path().
    t::TempDir m_dir;
    fs::path m_deb = m_dir.path() / "vonu-update-abc.deb";
    fs::path m_apt = m_dir.path() / "apt-get";
    fs::path m_pkexec = m_dir.path() / "pkexec";
    fs::path m_log = m_dir.path() / "apt.log";
    fs::path m_install = m_dir.path() / "app";
};

TEST_F(PackageInstall, AsRootTheDebGoesStraightToApt) {
    EXPECT_EQ(why_not(install(m_deb, "deb", true)), "");
    // printf '%s\n' puts one argument per line, so the log lists apt-get's arguments after
    // argv[0]: the lock-wait option, install -y without recommends, then the package path.
    EXPECT_EQ(apt_arguments(), "-o\nDPkg::Lock::Timeout=300\ninstall\n-y\n--no-install-recommends\n" + m_deb.string() + "\n");
}

TEST_F(PackageInstall, WithoutRootPkexecAsksForTheRights) {
    script(m_pkexec, "echo pkexec > " + (m_dir.path() / "asked").string() + "\nexec \"$@\"\n");
    // The command is checked directly: pkexec first, then apt-get's path, then the same arguments
    // as the root case.
    EXPECT_EQ(deb_install_command(m_deb, manager(false)),
              (std::vector<std::string>{m_pkexec.string(), m_apt.string(), "-o", "DPkg::Lock::Timeout=300", "install", "-y",
                                        "--no-install-recommends", m_deb.string()}));
    EXPECT_EQ(why_not(install(m_deb, "deb", false)), "");
    // The marker proves the install went through pkexec rather than calling apt-get itself.
    EXPECT_TRUE(fs::exists(m_dir.path() / "asked"));
    EXPECT_EQ(apt_arguments(), "-o\nDPkg::Lock::Timeout=300\ninstall\n-y\n--no-install-recommends\n" + m_deb.string() + "\n");
}

// Every way the install cannot happen: nothing reaches apt-get, the program's folder is as it was,
// and the error says why.
TEST_F(PackageInstall, RefusalsInstallNothingAndSayWhy) {
    struct Case {
        std::string name;
        std::string pkexec_body;  // empty: no pkexec on the system
        std::string type;
        fs::path package;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no pkexec", "", "deb", m_deb, "is not there to ask for them: nothing installed"},
        {"dismissed", "exit 126\n", "deb", m_deb, "were refused (pkexec status 126): nothing installed"},
        {"not authorised", "exit 127\n", "deb", m_deb, "were refused (pkexec status 127): nothing installed"},
        {"rpm install", "exec \"$@\"\n", "rpm", m_deb, "updates of a `rpm` install are not installed"},
        {"appimage install", "exec \"$@\"\n", "appimage", m_deb, "updates of a `appimage` install"},
        {"relative path", "exec \"$@\"\n", "deb", "vonu.deb", "is not an absolute .deb path"},
        {"not named .deb", "exec \"$@\"\n", "deb", m_dir.path() / "vonu-update-abc", "not an absolute .deb path"},
    };
    for (const auto& c : cases) {
        // pkexec is removed at the start of every case so that a case with an empty body really
        // has none. fs::remove just returns false when the file is already gone.
        fs::remove(m_pkexec);
        if (!c.pkexec_body.empty()) {
            script(m_pkexec, c.pkexec_body);
        }
        // The before/after snapshots cover file modes and contents, not only names.
        const auto before = t::snapshot(m_install);
        const auto why = why_not(install(c.package, c.type, false));
        // A substring is matched because each case fixes only the end of the message.
        EXPECT_NE(why.find(c.error), std::string::npos) << c.name << ": " << why;
        // The log is never deleted between cases. If any case ran apt-get, every later case would
        // also fail this check.
        EXPECT_EQ(apt_arguments(), "<not run>") << c.name;
        EXPECT_EQ(t::snapshot(m_install), before) << c.name;
    }
}

TEST_F(PackageInstall, APackageManagerFailureIsReported) {
    setenv("FAKE_APT_STATUS", "100", 1);
    const auto why = why_not(install(m_deb, "deb", true));
    // The variable is unset before any EXPECT, so it is cleared even if the checks below fail, and
    // later tests in the process see status 0.
    unsetenv("FAKE_APT_STATUS");
    EXPECT_EQ(why, "the package manager did not install the update (apt-get status 100)");
    // apt-get was reached with the full arguments; only its exit status made the install fail.
    EXPECT_EQ(apt_arguments(), "-o\nDPkg::Lock::Timeout=300\ninstall\n-y\n--no-install-recommends\n" + m_deb.string() + "\n");
}

} // namespace
} // namespace vonu::updater

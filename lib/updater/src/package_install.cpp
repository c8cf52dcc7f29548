/*
 * Installs a signature-verified update either by unpacking an archive into the program's own
 * install folder or by handing a .deb to apt-get, possibly through pkexec.
 * install_verified_package picks the route from the package type. The archive route first asks
 * check_install_folder whether the folder is this program's own, and reports a refusal as a
 * not-installed outcome rather than an error. The .deb route builds the command with
 * deb_install_command and runs it through run with stdin on /dev/null and a non-interactive
 * environment. It then turns the exit status into a message that tells pkexec refusals apart from
 * apt-get failures.
 */
#include "vonu/updater/package_install.hpp"

#include "vonu/updater/install.hpp"
#include "vonu/updater/install_folder.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace vonu::updater {

namespace fs = std::filesystem;

namespace {

// Gives the text for an errno value through the generic error category.
std::string errno_message(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// pkexec's own statuses: the user dismissed the dialog, or was not authorised.
constexpr int pkexec_dismissed = 126;
constexpr int pkexec_not_authorised = 127;

// Runs `argv` with no input and the program's output, waits for it; its exit status.
std::expected<int, Error> run(const std::vector<std::string>& argv) {
    // posix_spawn takes a null-terminated array of char pointers; these point into the strings of
    // argv, so argv must outlive the spawn.
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // apt-get asks nothing: no terminal, and debconf answers with the defaults.
    std::vector<std::string> env_text;
    // The child gets the caller's environment minus any DEBIAN_FRONTEND setting, which is then
    // added once as noninteractive, so an inherited value cannot override it.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (!entry.starts_with("DEBIAN_FRONTEND=")) {
            env_text.emplace_back(entry);
        }
    }
    env_text.emplace_back("DEBIAN_FRONTEND=noninteractive");
    std::vector<char*> env;
    // env_text is complete before these pointers are taken, so no later growth of the vector can
    // move the strings they point into.
    for (auto& entry : env_text) {
        env.push_back(entry.data());
    }
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stdin is redirected; stdout and stderr stay those of this process.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must be a path to the program; it returns an
    // error number rather than setting errno.
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return std::unexpected(Error{"cannot start " + argv[0] + ": " + errno_message(spawned)});
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it; any other failure is reported.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::unexpected(Error{"cannot wait for " + argv[0] + ": " + errno_message(errno)});
        }
    }
    // A child ended by a signal has no exit status, so that case becomes an error instead of a
    // number.
    if (WIFSIGNALED(status)) {
        return std::unexpected(Error{argv[0] + " was ended by signal " + std::to_string(WTERMSIG(status))});
    }
    return WEXITSTATUS(status);
}

// Shared by the path and byte-span overloads: Archive is whatever install_verified_archive
// accepts.
template <typename Archive>
std::expected<InstallOutcome, Error> install_if_own(const Archive& archive, const fs::path& install_dir,
                                                    const fs::path& executable) {
    // A folder that check_install_folder rejects is not an error: the outcome carries its message
    // as the reason nothing was installed.
    if (auto own = check_install_folder(install_dir, executable); !own) {
        return InstallOutcome{.installed = false, .not_installed_reason = std::move(own.error().message)};
    }
    if (auto installed = install_verified_archive(archive, install_dir, executable); !installed) {
        return std::unexpected(installed.error());
    }
    return InstallOutcome{.installed = true, .not_installed_reason = {}};
}

} // namespace

std::expected<InstallOutcome, Error> install_into_own_folder(const fs::path& archive, const fs::path& install_dir,
                                                             const fs::path& executable) {
    return install_if_own(archive, install_dir, executable);
}

std::expected<InstallOutcome, Error> install_into_own_folder(std::span<const std::uint8_t> archive,
                                                             const fs::path& install_dir, const fs::path& executable) {
    return install_if_own(archive, install_dir, executable);
}

std::expected<std::vector<std::string>, Error> deb_install_command(const fs::path& deb,
                                                                   const PackageManager& manager) {
    // apt-get takes a file only by a path that starts with "/" or "./" and ends in ".deb".
    if (!deb.is_absolute() || deb.extension() != ".deb") {
        return std::unexpected(Error{"the update package `" + deb.string() + "` is not an absolute .deb path"});
    }
    // Another package manager run holds the lock for a while: wait for it rather than fail.
    std::vector<std::string> command{manager.apt_get.string(), "-o", "DPkg::Lock::Timeout=300", "install", "-y",
                                     "--no-install-recommends", deb.string()};
    // When as_root is set, it decides; otherwise an effective user id of 0 means apt-get runs
    // directly.
    if (manager.as_root.value_or(geteuid() == 0)) {
        return command;
    }
    // Without root, pkexec must exist and be executable before it is put in front of the command.
    if (access(manager.pkexec.c_str(), X_OK) != 0) {
        return std::unexpected(Error{"the update needs administrator rights to install, and " +
                                     manager.pkexec.string() + " is not there to ask for them: nothing installed"});
    }
    // A non-root run becomes pkexec, apt-get, -o, DPkg::Lock::Timeout=300, install, -y,
    // --no-install-recommends, /path/x.deb.
    command.insert(command.begin(), manager.pkexec.string());
    return command;
}

std::expected<void, Error> install_verified_deb(const fs::path& deb, const PackageManager& manager) {
    auto command = deb_install_command(deb, manager);
    if (!command) {
        return std::unexpected(command.error());
    }
    // Statuses 126 and 127 are read as pkexec refusals only when pkexec leads the command; when
    // apt-get runs directly, they are its own statuses.
    const bool through_pkexec = command->front() == manager.pkexec.string();
    auto status = run(*command);
    if (!status) {
        return std::unexpected(status.error());
    }
    if (*status == 0) {
        return {};
    }
    if (through_pkexec && (*status == pkexec_dismissed || *status == pkexec_not_authorised)) {
        return std::unexpected(Error{"the administrator rights to install the update were refused (pkexec "
                                     "status " +
                                     std::to_string(*status) + "): nothing installed"});
    }
    return std::unexpected(Error{"the package manager did not install the update (" +
                                 manager.apt_get.filename().string() + " status " + std::to_string(*status) +
                                 ")"});
}

// package_type selects the route: "app" unpacks into the install folder, "deb" goes to apt-get,
// and any other type yields a not-installed outcome, not an error.
std::expected<InstallOutcome, Error> install_verified_package(const fs::path& package,
                                                              const std::string& package_type,
                                                              const fs::path& install_dir, const fs::path& executable,
                                                              const PackageManager& manager) {
    if (package_type == "app") {
        return install_if_own(package, install_dir, executable);
    }
    if (package_type == "deb") {
        if (auto installed = install_verified_deb(package, manager); !installed) {
            return std::unexpected(installed.error());
        }
        return InstallOutcome{.installed = true, .not_installed_reason = {}};
    }
    return InstallOutcome{.installed = false,
                          .not_installed_reason = "updates of a `" + package_type +
                                                  "` install are not installed by the program"};
}

} // namespace vonu::updater

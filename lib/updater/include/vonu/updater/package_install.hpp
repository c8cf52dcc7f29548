// Putting a verified update package in place the way its package type is installed.
//
// - "app" (a portable program folder): the archive's folder replaces the program's own install
//   folder (install_folder.hpp, install.hpp); any other layout installs nothing and says why;
//   nothing outside that folder is touched.
// - "deb": the .deb is handed to the system's package manager (apt-get), directly when the program
//   runs as root and otherwise through pkexec, which asks the user for the rights. The program
//   itself never writes into system folders. A refusal, or no pkexec, installs nothing.
// - Any other type installs nothing and says why.
// A refusal for the layout or the type is an outcome (not installed, and why); a failure on the
// way (unreadable package, rights refused, package manager failed) is an error.
//
// These functions do not check signatures: callers verify the package first. They block until
// the package manager has finished.
#pragma once

#include "vonu/updater/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vonu::updater {

// What became of a package that downloaded and verified.
struct InstallOutcome {
    // False when this install does not let the program put the package in place (not an install
    // folder of its own, a package type the program does not install): nothing was changed.
    bool installed = false;
    // Why nothing was installed, in words for the log; empty when installed.
    std::string not_installed_reason;
};

// The programs a .deb install runs. Tests replace them; the program uses the defaults.
struct PackageManager {
    std::filesystem::path apt_get = "/usr/bin/apt-get";
    std::filesystem::path pkexec = "/usr/bin/pkexec";
    // Whether the process runs as root; unset: asked of the system.
    std::optional<bool> as_root;
};

// The command line that installs `deb`: apt-get on its own as root, otherwise behind pkexec; an
// error (naming what is missing) when the rights cannot be asked for.
std::expected<std::vector<std::string>, Error> deb_install_command(const std::filesystem::path& deb,
                                                                   const PackageManager& manager);

// Installs a verified .deb through the package manager; an error says why nothing was installed.
std::expected<void, Error> install_verified_deb(const std::filesystem::path& deb, const PackageManager& manager);

// "app": puts the archive's folder in place of `install_dir` when that is the program's own install
// folder for its file `executable` (relative to the folder); otherwise installs nothing.
std::expected<InstallOutcome, Error> install_into_own_folder(const std::filesystem::path& archive,
                                                             const std::filesystem::path& install_dir,
                                                             const std::filesystem::path& executable);
std::expected<InstallOutcome, Error> install_into_own_folder(std::span<const std::uint8_t> archive,
                                                             const std::filesystem::path& install_dir,
                                                             const std::filesystem::path& executable);

// Installs a verified package of `package_type` ("app", "deb"; any other installs nothing).
std::expected<InstallOutcome, Error> install_verified_package(const std::filesystem::path& package,
                                                              const std::string& package_type,
                                                              const std::filesystem::path& install_dir,
                                                              const std::filesystem::path& executable,
                                                              const PackageManager& manager);

} // namespace vonu::updater

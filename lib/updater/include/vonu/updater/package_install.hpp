// Putting a verified update package in place the way its package type is installed.
//
// - "app" (a portable program folder): the archive's folder replaces the program's own install
//   folder (install_verified_archive); nothing outside that folder is touched.
// - "deb": the .deb is handed to the system's package manager (apt-get), directly when the program
//   runs as root and otherwise through pkexec, which asks the user for the rights. The program
//   itself never writes into system folders. A refusal, or no pkexec, installs nothing.
// - Any other type installs nothing and says why.
//
// These functions do not check signatures: callers verify the package first. They block until
// the package manager has finished.
#pragma once

#include "vonu/updater/error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vonu::updater {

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

// Installs a verified package of `package_type` ("app", "deb"; any other installs nothing).
std::expected<void, Error> install_verified_package(const std::filesystem::path& package,
                                                    const std::string& package_type,
                                                    const std::filesystem::path& install_dir,
                                                    const PackageManager& manager);

} // namespace vonu::updater

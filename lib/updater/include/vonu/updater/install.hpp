// Putting a package in place of the installed program.
//
// A package is a gzip-compressed tar archive that holds the application directory as its one
// top-level directory. Only the program's own install folder is ever replaced (see
// install_folder.hpp): any other install directory is refused before the package is read. The
// package is unpacked into a staging directory beside the install directory, given a fresh install
// marker and then swapped with the install directory in one rename, so that the program finds
// either the old or the new version, never a mixture; the new version runs from the next start.
// Nothing outside the install directory and the staging directory is moved or removed.
//
// The archive is checked whole before anything is written: an entry that is absolute, contains
// "..", lies beside the application directory, passes through a symbolic link, is a device or
// other special file, or is a symbolic or hard link that leads outside the application directory
// refuses the whole package, and so does a package without the program's file `executable` (a path
// relative to the application directory). Any failure leaves the install directory as it was and removes the
// staging directory.
//
// These functions do not check signatures: callers verify the package first.
// Thread-safety: one install per install directory at a time.
#pragma once

#include "vonu/updater/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

namespace vonu::updater {

std::expected<void, Error> install_verified_archive(const std::filesystem::path& archive,
                                                    const std::filesystem::path& install_dir,
                                                    const std::filesystem::path& executable);

std::expected<void, Error> install_verified_archive(std::span<const std::uint8_t> archive,
                                                    const std::filesystem::path& install_dir,
                                                    const std::filesystem::path& executable);

} // namespace vonu::updater

// The program's own install folder: the one layout that an update may replace.
//
// An update swaps the whole folder that holds the running program, so it first makes sure that
// the folder belongs to the program and to nothing else. A folder is the program's own install
// folder when all of these hold:
//   - it is a real folder (not a symbolic link);
//   - it holds the install marker, a file named ".vonu-install" (`install_marker_name`), written
//     when the folder was installed: by the packaging step for an archive the user unpacks, and by
//     the updater each time it puts a new version in place;
//   - the marker lists the running program's file, and that file is a regular file in the folder;
//   - everything below the folder (files, folders, links; links are not followed) is listed in
//     the marker, so no file that the install did not put there would go with an update.
// Any other layout (a development build, a system folder such as /usr/bin, a folder shared with
// other files, a marker that is missing or unreadable) is not an install of its own: an update is
// downloaded and verified there but never installed.
//
// Marker format: UTF-8 text, each line ending in "\n".
//   line 1:   "vonu-install 1" (`install_marker_header`: the format and its version)
//   then:     one line per object below the folder: its path relative to the folder, components
//             separated by "/", no leading "./", no "." or ".." components, no trailing "/".
//             Folders are listed as well as the files in them. The marker does not list itself.
//             Order does not matter; an empty line is not allowed.
// At most `max_install_entries` objects are listed. A packaging script can write the marker with:
//   (cd "$dir" && { echo 'vonu-install 1'; find . -mindepth 1 ! -path ./.vonu-install | cut -c3- |
//    LC_ALL=C sort; } > .vonu-install.new && mv .vonu-install.new .vonu-install)
//
// Thread-safety: the functions read or write the file system only; callers keep one install per
// folder at a time.
#pragma once

#include "vonu/updater/error.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>

namespace vonu::updater {

inline constexpr std::string_view install_marker_name = ".vonu-install";
inline constexpr std::string_view install_marker_header = "vonu-install 1";
// The most objects an install may hold; a package with more is refused, a marker with more is
// not read.
inline constexpr std::size_t max_install_entries = 100'000;

// Decides whether `folder` is the program's own install folder for the program file `executable`
// (a path relative to `folder`, normally just the program's file name). Fails with the reason
// when it is not, in words for the log: "<folder> is not an install folder of this program's own:
// <why>".
std::expected<void, Error> check_install_folder(const std::filesystem::path& folder,
                                                const std::filesystem::path& executable);

// Writes the marker into `folder`, listing everything below it as it is now (an existing marker is
// replaced in one rename). Fails when an object's name cannot be listed (it holds a line break)
// or there are more than `max_install_entries` objects.
std::expected<void, Error> write_install_marker(const std::filesystem::path& folder);

} // namespace vonu::updater

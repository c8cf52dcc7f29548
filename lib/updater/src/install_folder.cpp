/*
 * Records and checks which files an install placed in a folder, so the updater treats a folder as
 * its own only when every object in it was listed at install time. write_install_marker walks the
 * folder, sorts the relative paths and writes them after a header line into a marker file. The
 * file is written first as a ".partial" sibling and then renamed into place. check_install_folder
 * reads that marker back and requires the folder to be a real directory that holds the program's
 * file as listed. It refuses the folder if its own walk finds any object the marker does not list,
 * comparing names in the same relative, forward-slash form on both sides.
 */
#include "vonu/updater/install_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace vonu::updater {

namespace fs = std::filesystem;

namespace {

// Builds the message for every refusal in check_install_folder, so each reason reads as a clause
// after the folder's path.
Error not_own(const fs::path& folder, const std::string& why) {
    return Error{folder.string() + " is not an install folder of this program's own: " + why};
}

// Everything below `folder`, links not followed, as marker lines; stops past `limit` objects.
std::expected<std::vector<std::string>, std::string> list_below(const fs::path& folder, std::size_t limit) {
    std::vector<std::string> names;
    std::error_code error;
    // The iterator reports failures through error instead of throwing. Breaking out lets the
    // single check after the loop report both a folder that cannot be opened and a failure part
    // way through the walk.
    for (fs::recursive_directory_iterator it(folder, error), end; it != end; it.increment(error)) {
        if (error) {
            break;
        }
        // Names are relative and use forward slashes: for folder /opt/app, the entry
        // /opt/app/bin/tool becomes "bin/tool", the form check_install_folder compares against.
        auto name = it->path().lexically_relative(folder).generic_string();
        // Skipped so that a marker from an earlier write, or a left-over partial file, never lists
        // itself.
        if (name == install_marker_name || name == std::string(install_marker_name) + ".partial") {
            continue;
        }
        // The marker holds one name per line, so a name containing a line break could not be read
        // back as one entry.
        if (name.find('\n') != std::string::npos) {
            return std::unexpected("the name of \"" + name + "\" holds a line break");
        }
        // Checked before the push, so exactly limit names are accepted; with a limit of 3, a
        // fourth object is refused.
        if (names.size() == limit) {
            return std::unexpected("it holds more than " + std::to_string(limit) + " objects");
        }
        names.push_back(std::move(name));
    }
    if (error) {
        return std::unexpected("it cannot be read: " + error.message());
    }
    return names;
}

// The first line must equal the header, and every later line is one listed name.
std::expected<std::set<std::string>, std::string> read_marker(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::unexpected("it holds no install marker (" + std::string(install_marker_name) + ")");
    }
    std::string line;
    if (!std::getline(in, line) || line != install_marker_header) {
        return std::unexpected("its install marker does not begin with \"" + std::string(install_marker_header) +
                               "\"");
    }
    std::set<std::string> listed;
    // getline drops each line break, so the final newline written by write_install_marker yields
    // no empty entry; an empty line anywhere else is refused.
    while (std::getline(in, line)) {
        if (line.empty()) {
            return std::unexpected("its install marker holds an empty line");
        }
        // Once the set holds the maximum, any further line is refused, even a repeat that would
        // not grow the set.
        if (listed.size() == max_install_entries) {
            return std::unexpected("its install marker lists more than " + std::to_string(max_install_entries) +
                                   " objects");
        }
        listed.insert(std::move(line));
    }
    // Only bad() counts as failure, because getline stopping at end of file sets failbit and
    // eofbit, which is the normal end.
    if (in.bad()) {
        return std::unexpected("its install marker cannot be read");
    }
    return listed;
}

} // namespace

std::expected<void, Error> check_install_folder(const fs::path& folder, const fs::path& executable) {
    if (folder.empty()) {
        return std::unexpected(Error{"the program's install folder is not known"});
    }
    std::error_code error;
    // symlink_status looks at the path itself, so a link to a folder is seen as a link and refused
    // rather than followed.
    const auto status = fs::symlink_status(folder, error);
    if (fs::is_symlink(status)) {
        return std::unexpected(not_own(folder, "it is a symbolic link"));
    }
    if (!fs::is_directory(status)) {
        return std::unexpected(not_own(folder, "it is not a folder"));
    }
    // Normalizing first turns "bin/../../x" into "../x", which the ".." test catches, so the
    // program's file must lie inside the folder.
    const auto program = executable.lexically_normal().generic_string();
    if (executable.empty() || executable.is_absolute() || program.starts_with("..")) {
        return std::unexpected(not_own(folder, "the program's file is not known inside it"));
    }
    auto listed = read_marker(folder / install_marker_name);
    if (!listed) {
        return std::unexpected(not_own(folder, listed.error()));
    }
    // The program's file must be both listed and present as a regular file, not a link.
    if (!listed->contains(program) || !fs::is_regular_file(fs::symlink_status(folder / program, error))) {
        return std::unexpected(not_own(folder, "its install does not hold the program's file \"" + program + "\""));
    }
    std::error_code walk_error;
    for (fs::recursive_directory_iterator it(folder, walk_error), end; !walk_error && it != end;
         it.increment(walk_error)) {
        const auto name = it->path().lexically_relative(folder).generic_string();
        // Any object the walk finds that the marker does not list refuses the folder; the marker
        // itself is exempt because list_below never writes it into itself.
        if (name != install_marker_name && !listed->contains(name)) {
            return std::unexpected(not_own(folder, "it holds \"" + name + "\", which its install did not put there"));
        }
    }
    if (walk_error) {
        return std::unexpected(not_own(folder, "it cannot be read: " + walk_error.message()));
    }
    return {};
}

std::expected<void, Error> write_install_marker(const fs::path& folder) {
    auto names = list_below(folder, max_install_entries);
    if (!names) {
        return std::unexpected(Error{"cannot list the install in " + folder.string() + ": " + names.error()});
    }
    // Sorting makes the marker's text depend only on which names exist, not on the order the
    // directory walk yields them.
    std::ranges::sort(*names);
    std::string text(install_marker_header);
    text += '\n';
    for (const auto& name : *names) {
        text += name;
        text += '\n';
    }
    const auto marker = folder / install_marker_name;
    const auto partial = folder / (std::string(install_marker_name) + ".partial");
    // Removes the partial file on every failure; the existing marker stays untouched until the
    // rename succeeds.
    const auto failed = [&](int code) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        return std::unexpected(Error{"cannot write the install marker in " + folder.string() + ": " +
                                     std::error_code(code, std::generic_category()).message()});
    };
    // O_NOFOLLOW makes open fail if the partial path is a symbolic link, so the write cannot land
    // elsewhere; O_TRUNC clears a left-over partial file.
    const int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return failed(errno);
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto written = ::write(fd, rest.data(), rest.size());
        // A write interrupted by a signal is retried; a short write advances rest by the count
        // written and loops for the remainder.
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            // errno is saved before close, which may overwrite it.
            const int code = errno;
            close(fd);
            return failed(code);
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    if (close(fd) != 0) {
        return failed(errno);
    }
    // Both files are in the same folder, so rename replaces the marker in one step: readers see
    // either the old marker or the complete new one.
    if (std::rename(partial.c_str(), marker.c_str()) != 0) {
        return failed(errno);
    }
    return {};
}

} // namespace vonu::updater

/*
 * Installs a verified gzip or tar package over a program folder in two passes over the archive.
 * First read_plan and check_plan read every header and refuse the package unless it holds exactly
 * one top-level directory with the program's file, and unless its names, hard links and symbolic
 * links stay inside that directory. Then unpack reads the archive again into a fresh hidden
 * staging directory beside the install folder, and each header must match the plan. The unpacked
 * directory gets the install marker, is flushed, and replaces the install folder by an atomic
 * exchange or by moving the old one aside; the staging directory, which then holds the old
 * version, is removed on every exit.
 */
#include "vonu/updater/install.hpp"

#include "vonu/updater/install_folder.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vonu::updater {

namespace fs = std::filesystem;

namespace {

struct ReadArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteArchiveDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
using ReadArchive = std::unique_ptr<archive, ReadArchiveDeleter>;
using WriteArchive = std::unique_ptr<archive, WriteArchiveDeleter>;

// Opens a fresh reader over the package; called once to check it and once to unpack it.
using Opener = std::function<std::expected<ReadArchive, Error>()>;

std::string archive_message(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown error";
}

std::string errno_message(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Only gzip compression and the tar format are enabled, so any other format or compression fails
// as an unreadable archive.
std::expected<ReadArchive, Error> new_reader() {
    ReadArchive reader(archive_read_new());
    if (!reader) {
        return std::unexpected(Error{"the archive reader could not be created"});
    }
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    return reader;
}

Error unreadable(archive* a) {
    return Error{"the update package is not a readable archive: " + archive_message(a)};
}

// The path is captured by value so that the opener can be called once for the plan and again for
// unpacking.
Opener file_opener(const fs::path& file) {
    return [file]() -> std::expected<ReadArchive, Error> {
        auto reader = new_reader();
        if (!reader) {
            return reader;
        }
        if (archive_read_open_filename(reader->get(), file.c_str(), 64 * 1024) != ARCHIVE_OK) {
            return std::unexpected(unreadable(reader->get()));
        }
        return reader;
    };
}

// Only the span is captured: the bytes must stay alive until install returns, because they are
// read twice.
Opener memory_opener(std::span<const std::uint8_t> bytes) {
    return [bytes]() -> std::expected<ReadArchive, Error> {
        auto reader = new_reader();
        if (!reader) {
            return reader;
        }
        if (archive_read_open_memory(reader->get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
            return std::unexpected(unreadable(reader->get()));
        }
        return reader;
    };
}

enum class Kind { file, directory, symlink, hardlink };

// One header as both passes see it; the second pass compares these field by field with the first.
struct PlannedEntry {
    // Normalised: no "." or empty components, no leading or trailing "/"; empty for the root.
    std::string path;
    Kind kind = Kind::file;
    // A symbolic link's target as written, or a hard link's normalised target.
    std::string link;

    bool operator==(const PlannedEntry&) const = default;
};

Error refuse(std::string_view name, std::string_view why) {
    return Error{"the update package was refused: entry \"" + std::string(name) + "\" " + std::string(why)};
}

// Drops empty and "." components but keeps ".." for inside_parts to refuse; for example
// "./app//bin/" gives {"app", "bin"}.
std::vector<std::string> split(std::string_view path) {
    std::vector<std::string> parts;
    while (true) {
        const auto slash = path.find('/');
        const auto part = path.substr(0, slash);
        if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// Joins the first `count` parts with "/"; a count past the end stops at the last part, and a count
// of zero gives the empty root path.
std::string join(const std::vector<std::string>& parts, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
        if (i > 0) {
            path += '/';
        }
        path += parts[i];
    }
    return path;
}

// The components of an entry name that must stay inside the unpacking directory.
std::expected<std::vector<std::string>, std::string> inside_parts(std::string_view path) {
    // Any ".." is refused, even one that would stay inside such as "a/../b", so no path needs
    // resolving here.
    if (path.starts_with('/')) {
        return std::unexpected("is an absolute path");
    }
    auto parts = split(path);
    for (const auto& part : parts) {
        if (part == "..") {
            return std::unexpected("contains \"..\"");
        }
    }
    return parts;
}

// A header with a hard-link target is planned as a hard link whatever file type it records;
// otherwise only regular files, directories and symbolic links pass.
std::expected<PlannedEntry, Error> plan_entry(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr) {
        return std::unexpected(refuse("?", "has no readable name"));
    }
    auto parts = inside_parts(name);
    if (!parts) {
        return std::unexpected(refuse(name, parts.error()));
    }
    // A root entry such as "./" normalises to the empty path.
    PlannedEntry planned{.path = join(*parts, parts->size())};

    if (const char* target = archive_entry_hardlink(entry); target != nullptr) {
        auto target_parts = inside_parts(target);
        if (!target_parts) {
            return std::unexpected(refuse(name, "is a hard link to a path that " + target_parts.error()));
        }
        if (target_parts->empty()) {
            return std::unexpected(refuse(name, "is a hard link to the package's root"));
        }
        planned.kind = Kind::hardlink;
        planned.link = join(*target_parts, target_parts->size());
    } else {
        switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
            planned.kind = Kind::file;
            break;
        case AE_IFDIR:
            planned.kind = Kind::directory;
            break;
        case AE_IFLNK: {
            const char* points_to = archive_entry_symlink(entry);
            if (points_to == nullptr || *points_to == '\0') {
                return std::unexpected(refuse(name, "is a symbolic link without a target"));
            }
            planned.kind = Kind::symlink;
            // The target is kept as written; whether it stays inside depends on the package's
            // other links, so check_plan decides it.
            planned.link = points_to;
            break;
        }
        default:
            return std::unexpected(refuse(name, "is not a regular file, directory or link"));
        }
    }
    // An entry named "." passes only as a directory; unpack skips it, since the staging directory
    // already exists.
    if (planned.path.empty() && planned.kind != Kind::directory) {
        return std::unexpected(refuse(name, "names the package's root but is not a directory"));
    }
    return planned;
}

// Reads headers only; libarchive skips each entry's data when the next header is read. Warnings
// are accepted, while failed or fatal statuses stop the read.
std::expected<std::vector<PlannedEntry>, Error> read_plan(const Opener& open) {
    auto reader = open();
    if (!reader) {
        return std::unexpected(reader.error());
    }
    std::vector<PlannedEntry> plan;
    archive_entry* entry = nullptr;
    while (true) {
        const int status = archive_read_next_header(reader->get(), &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status < ARCHIVE_WARN) {
            return std::unexpected(unreadable(reader->get()));
        }
        auto planned = plan_entry(entry);
        if (!planned) {
            return std::unexpected(planned.error());
        }
        plan.push_back(std::move(*planned));
    }
    return plan;
}

// Follows a symbolic link through the package's own links, as the system would once it is
// unpacked, and says whether it stays inside the top-level directory.
bool resolves_inside(const std::string& link_path, const std::string& target,
                     const std::map<std::string, std::string>& symlinks) {
    if (target.starts_with('/')) {
        return false;
    }
    // The walk starts at the link's own directory: for "app/lib/cur" the stack is {"app", "lib"}.
    auto stack = split(link_path);
    if (stack.empty()) {
        return false;
    }
    stack.pop_back();
    std::deque<std::string> pending;
    for (auto& part : split(target)) {
        pending.push_back(std::move(part));
    }
    // The system gives up after 40 links; so does this walk, and a loop is not followed.
    int hops = 0;
    // Each component is applied in turn; for the target "../bin/x" the stack goes {"app"}, then
    // {"app","bin"}, then {"app","bin","x"}, which stays inside.
    while (!pending.empty()) {
        auto part = std::move(pending.front());
        pending.pop_front();
        if (part == "..") {
            // Leaving the top-level directory is leaving the application.
            if (stack.size() <= 1) {
                return false;
            }
            stack.pop_back();
            continue;
        }
        // Every prefix reached is looked up among the package's links, because the system would
        // follow a link met midway.
        stack.push_back(std::move(part));
        const auto link = symlinks.find(join(stack, stack.size()));
        if (link == symlinks.end()) {
            continue;
        }
        // A link reached on the way that points to an absolute path leaves the package.
        if (++hops > 40 || link->second.starts_with('/')) {
            return false;
        }
        // The link's component is replaced by its target's parts, read from the link's directory,
        // ahead of whatever components remain.
        stack.pop_back();
        auto next = split(link->second);
        pending.insert(pending.begin(), next.begin(), next.end());
    }
    return !stack.empty();
}

// Checks the whole package before anything is written; returns the name of its top-level directory.
std::expected<std::string, Error> check_plan(const std::vector<PlannedEntry>& plan, const std::string& program) {
    // kinds records every named entry, symlinks holds the symbolic links for resolves_inside, and
    // tops holds the first component of every name.
    std::map<std::string, Kind> kinds;
    std::map<std::string, std::string> symlinks;
    std::set<std::string> tops;
    for (const auto& entry : plan) {
        if (entry.path.empty()) {
            continue;
        }
        tops.insert(entry.path.substr(0, entry.path.find('/')));
        const auto [it, inserted] = kinds.emplace(entry.path, entry.kind);
        // A directory may be listed twice; any other repeated name is refused.
        if (!inserted && !(it->second == Kind::directory && entry.kind == Kind::directory)) {
            return std::unexpected(refuse(entry.path, "appears more than once"));
        }
        if (entry.kind == Kind::symlink) {
            symlinks.emplace(entry.path, entry.link);
        }
    }
    // For example, entries "app/bin/x" and "tools/y" give two tops, and the package is refused.
    if (tops.size() != 1) {
        return std::unexpected(
            Error{"the update package was refused: it must hold exactly one top-level directory"});
    }
    const std::string top = *tops.begin();
    // The top directory need not have an entry of its own; when it has one, it must be a
    // directory.
    if (const auto it = kinds.find(top); it != kinds.end() && it->second != Kind::directory) {
        return std::unexpected(refuse(top, "must be a directory"));
    }

    // Writing below a link or a file would write wherever that link leads.
    const auto check_parents = [&](const std::string& name,
                                   const std::string& path) -> std::expected<void, Error> {
        // Every proper prefix of the path must be a directory or have no entry of its own; for
        // "app/bin/x" these prefixes are "app" and "app/bin".
        const auto parts = split(path);
        for (std::size_t count = 1; count < parts.size(); ++count) {
            const auto parent = join(parts, count);
            if (const auto it = kinds.find(parent); it != kinds.end() && it->second != Kind::directory) {
                return std::unexpected(
                    refuse(name, "lies below \"" + parent + "\", which is not a directory"));
            }
        }
        return {};
    };

    // This loop runs after all names are known, so a link or a parent may be checked against
    // entries that come later in the archive.
    for (const auto& entry : plan) {
        if (entry.path.empty()) {
            continue;
        }
        if (auto checked = check_parents(entry.path, entry.path); !checked) {
            return std::unexpected(checked.error());
        }
        if (entry.kind == Kind::symlink && !resolves_inside(entry.path, entry.link, symlinks)) {
            return std::unexpected(
                refuse(entry.path, "is a symbolic link that leads outside the application directory"));
        }
        if (entry.kind == Kind::hardlink) {
            if (auto checked = check_parents(entry.path, entry.link); !checked) {
                return std::unexpected(checked.error());
            }
            // A hard link to a symbolic link would be a second symbolic link, read from another place.
            const auto target = kinds.find(entry.link);
            // The target must be a file or another hard link that is listed in the package.
            if (target == kinds.end() || (target->second != Kind::file && target->second != Kind::hardlink)) {
                return std::unexpected(
                    refuse(entry.path, "is a hard link to something other than a file of the package"));
            }
        }
    }
    // Without the program's file the new version could not start, nor be recognised as an install.
    if (const auto it = kinds.find(top + "/" + program);
        it == kinds.end() || (it->second != Kind::file && it->second != Kind::hardlink)) {
        // For top "app" and program "bin/prog", the entry "app/bin/prog" must be a file or a hard
        // link.
        return std::unexpected(Error{"the update package was refused: it does not hold the program's file \"" +
                                     program + "\""});
    }
    return top;
}

// Writes each block at its own offset, so sparse entries keep their holes; it returns at the end
// of the entry.
std::expected<void, Error> copy_data(archive* reader, archive* writer, const std::string& name) {
    while (true) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) {
            return {};
        }
        if (status < ARCHIVE_WARN) {
            return std::unexpected(unreadable(reader));
        }
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) {
            return std::unexpected(Error{"cannot unpack \"" + name + "\": " + archive_message(writer)});
        }
    }
}

std::expected<void, Error> unpack(const Opener& open, const std::vector<PlannedEntry>& plan,
                                  const fs::path& staging) {
    auto reader = open();
    if (!reader) {
        return std::unexpected(reader.error());
    }
    WriteArchive writer(archive_write_disk_new());
    if (!writer) {
        return std::unexpected(Error{"the archive writer could not be created"});
    }
    // Owners and set-id bits are not restored; libarchive's own refusals stay on as a second line
    // behind the checks above.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    const Error changed{"the update package changed while it was being installed"};
    const std::string root = staging.string() + "/";

    std::size_t index = 0;
    archive_entry* entry = nullptr;
    while (true) {
        const int status = archive_read_next_header(reader->get(), &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status < ARCHIVE_WARN) {
            return std::unexpected(unreadable(reader->get()));
        }
        auto planned = plan_entry(entry);
        // Each header must equal the planned entry at the same position; any change since the
        // first pass, including extra or reordered entries, stops the install, so the checks above
        // hold for what is written.
        if (!planned || index >= plan.size() || *planned != plan[index]) {
            return std::unexpected(changed);
        }
        ++index;
        // The staging directory already exists and serves as the root.
        if (planned->path.empty()) {
            continue;
        }
        // libarchive resolves relative names against the process's working directory; absolute
        // names inside the staging directory keep it independent of that.
        archive_entry_copy_pathname(entry, (root + planned->path).c_str());
        if (planned->kind == Kind::hardlink) {
            // The hard link's target gets the same staging prefix as its name.
            archive_entry_copy_hardlink(entry, (root + planned->link).c_str());
        }
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
            return std::unexpected(
                Error{"cannot unpack \"" + planned->path + "\": " + archive_message(writer.get())});
        }
        // Directories and links carry no data, so only entries with a size are copied.
        if (archive_entry_size(entry) > 0) {
            if (auto copied = copy_data(reader->get(), writer.get(), planned->path); !copied) {
                return copied;
            }
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
            return std::unexpected(
                Error{"cannot unpack \"" + planned->path + "\": " + archive_message(writer.get())});
        }
    }
    // Fewer headers than planned also means the package changed.
    if (index != plan.size()) {
        return std::unexpected(changed);
    }
    // Directory permissions and times are applied on close.
    if (archive_write_close(writer.get()) < ARCHIVE_WARN) {
        return std::unexpected(Error{"cannot unpack the update package: " + archive_message(writer.get())});
    }
    return {};
}

// Removes the staging directory however the install ends.
class StagingDirectory {
public:
    explicit StagingDirectory(fs::path path) : m_path(std::move(path)) {}
    // Removal errors are ignored, since a destructor has no way to report them.
    ~StagingDirectory() { remove_tree(m_path); }
    StagingDirectory(const StagingDirectory&) = delete;
    StagingDirectory& operator=(const StagingDirectory&) = delete;

    const fs::path& path() const { return m_path; }

private:
    static void remove_tree(const fs::path& path) {
        std::error_code error;
        fs::remove_all(path, error);
        if (!error) {
            return;
        }
        // A package may carry read-only directories; make them writable and try once more.
        for (fs::recursive_directory_iterator it(path, error), end; !error && it != end;
             it.increment(error)) {
            // Only directories need the write bit, because removing an entry requires write
            // permission on the directory that holds it. Links are not followed.
            if (it->is_directory(error) && !it->is_symlink(error)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
            }
        }
        fs::remove_all(path, error);
    }

    fs::path m_path;
};

// An install that was killed leaves its staging directory (maybe holding the previous version)
// beside the install directory; only one install runs per install directory, so any found now is
// abandoned.
void remove_abandoned_staging(const fs::path& parent, const std::string& name) {
    // These are the names made by make_staging_directory: the prefix followed by mkdtemp's six
    // characters, for example ".prog.update-a1B2c3" for the install folder "prog".
    const std::string prefix = "." + name + ".update-";
    std::error_code error;
    std::vector<fs::path> abandoned;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        const std::string entry = it->path().filename().string();
        // Links are not followed, so only real directories beside the install folder are removed.
        if (entry.size() == prefix.size() + 6 && entry.starts_with(prefix) && !it->is_symlink(error) &&
            it->is_directory(error)) {
            abandoned.push_back(it->path());
        }
    }
    // Paths are collected first and removed afterwards, so the parent is not changed while it is
    // being iterated; each one goes through StagingDirectory's removal.
    for (auto& path : abandoned) {
        const StagingDirectory removed(std::move(path));
    }
}

std::expected<fs::path, Error> make_staging_directory(const fs::path& parent, const std::string& name) {
    // mkdtemp fills the six X characters in place in the string's buffer and creates the directory
    // for the owner only. The directory sits beside the install folder so that the final rename
    // stays within one filesystem.
    std::string pattern = (parent / ("." + name + ".update-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        return std::unexpected(
            Error{"cannot create a staging directory in " + parent.string() + ": " + errno_message(errno)});
    }
    return fs::path(pattern);
}

// Flushes the unpacked files before they replace the installed ones, so that a crash right after
// the swap cannot leave a new directory with empty files.
void flush_to_disk(const fs::path& directory) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        // syncfs flushes the whole filesystem that holds the directory; a failure to open or to
        // flush is ignored.
        syncfs(fd);
        close(fd);
    }
}

std::expected<void, Error> swap_into_place(const fs::path& new_root, const fs::path& target,
                                           const fs::path& staging) {
    // RENAME_EXCHANGE swaps both names in one step, so the install folder's path always names a
    // complete version; the old version then sits at new_root inside staging and is removed with
    // it.
    if (renameat2(AT_FDCWD, new_root.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        return {};
    }
    const int exchange_error = errno;
    // Only errors meaning the exchange is unsupported lead to the fallback; any other error fails
    // without changing the install.
    if (exchange_error != EINVAL && exchange_error != ENOSYS && exchange_error != EOPNOTSUPP) {
        return std::unexpected(Error{"cannot swap the new version into " + target.string() + ": " +
                                     errno_message(exchange_error)});
    }
    // Without an exchanging rename the old version moves aside first and comes back on failure.
    const fs::path aside = staging / ".previous";
    // Between these two renames the install folder is absent; the old version sits in staging as
    // ".previous" and is removed with it once the new version is in place.
    if (std::rename(target.c_str(), aside.c_str()) != 0) {
        return std::unexpected(Error{"cannot move the installed version aside: " + errno_message(errno)});
    }
    if (std::rename(new_root.c_str(), target.c_str()) != 0) {
        const int move_error = errno;
        // Puts the old version back where it was.
        std::rename(aside.c_str(), target.c_str());
        return std::unexpected(
            Error{"cannot move the new version to " + target.string() + ": " + errno_message(move_error)});
    }
    return {};
}

std::expected<void, Error> install(const Opener& open, const fs::path& install_dir, const fs::path& executable) {
    if (install_dir.empty()) {
        return std::unexpected(Error{"no install directory is set"});
    }
    std::error_code error;
    // lexically_normal removes "." and ".." components without touching the disk.
    fs::path normal = fs::absolute(install_dir, error).lexically_normal();
    if (error) {
        return std::unexpected(Error{"the install directory cannot be used: " + error.message()});
    }
    // A trailing slash leaves an empty file name; for example "/opt/prog/" becomes "/opt/prog"
    // here.
    if (!normal.has_filename()) {
        normal = normal.parent_path();
    }
    const std::string name = normal.filename().string();
    if (name.empty() || name == "." || name == "..") {
        return std::unexpected(Error{"the install directory cannot be used: " + install_dir.string()});
    }
    // The parent is resolved so that nothing on the way to the staging directory is a link
    // (libarchive refuses to unpack through one); the install directory itself is not.
    const fs::path parent = fs::canonical(normal.parent_path(), error);
    if (error) {
        return std::unexpected(Error{"the install directory's parent cannot be used: " + error.message()});
    }
    const fs::path target = parent / name;
    // The folder must be the program's own install before the package is even read.
    if (auto own = check_install_folder(target, executable); !own) {
        return own;
    }
    // The path is normalised and uses "/" separators so that it compares with the planned names;
    // for example "./bin/prog" becomes "bin/prog".
    const std::string program = executable.lexically_normal().generic_string();

    // Planning and checking come before any directory is made, so a refused package writes
    // nothing.
    auto plan = read_plan(open);
    if (!plan) {
        return std::unexpected(plan.error());
    }
    auto top = check_plan(*plan, program);
    if (!top) {
        return std::unexpected(top.error());
    }

    // This runs before the new staging directory exists, so it cannot remove that one.
    remove_abandoned_staging(parent, name);
    auto staging_path = make_staging_directory(parent, name);
    if (!staging_path) {
        return std::unexpected(staging_path.error());
    }
    // From here on, the staging directory and whatever ends up in it are removed on every return.
    const StagingDirectory staging(std::move(*staging_path));
    if (auto unpacked = unpack(open, *plan, staging.path()); !unpacked) {
        return unpacked;
    }
    const fs::path new_root = staging.path() / *top;
    // symlink_status is used so that a top that unpacked as a link is not followed.
    if (!fs::is_directory(fs::symlink_status(new_root, error))) {
        return std::unexpected(Error{"the update package did not unpack into a directory"});
    }
    // The new tree gets the install marker before it replaces the folder.
    if (auto marked = write_install_marker(new_root); !marked) {
        return marked;
    }
    flush_to_disk(staging.path());
    // Checked again right before the swap: a file put into the folder meanwhile must not go with it.
    if (auto own = check_install_folder(target, executable); !own) {
        return own;
    }
    return swap_into_place(new_root, target, staging.path());
}

} // namespace

// Reads the package file twice, once to plan and once to unpack.
std::expected<void, Error> install_verified_archive(const fs::path& archive, const fs::path& install_dir,
                                                    const fs::path& executable) {
    return install(file_opener(archive), install_dir, executable);
}

// The bytes are read twice and must stay alive and unchanged for the whole call.
std::expected<void, Error> install_verified_archive(std::span<const std::uint8_t> archive,
                                                    const fs::path& install_dir, const fs::path& executable) {
    return install(memory_opener(archive), install_dir, executable);
}

} // namespace vonu::updater

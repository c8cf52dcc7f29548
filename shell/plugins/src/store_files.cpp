// The app's directories and the atomic file replacement that the store, window-state and
// autostart plugins share.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <array>
#include <functional>
#include <random>

#include "vonu/build_settings.hpp"
#include "vonu/shell/plugins/store.hpp"

namespace vonu::shell::plugins {
namespace {

// An absolute variable wins, then HOME plus the fallback, then the temporary directory plus the
// fallback. For example, with XDG_DATA_HOME unset and HOME=/home/u, the data base is
// /home/u/.local/share.
std::filesystem::path xdg_directory(const char* variable, const char* fallback_under_home) {
    // The base directory specification ignores relative values.
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
        return value;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / fallback_under_home;
    }
    return std::filesystem::temp_directory_path() / fallback_under_home;
}

std::string system_error(std::string_view what, const std::filesystem::path& path, int error) {
    return "failed to " + std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

// Creates the missing directories of `directory`, each readable by the user only.
Result<> make_directories(const std::filesystem::path& directory) {
    // Each prefix is made in turn, so "/a/b" tries "/", "/a" and "/a/b". Existing folders keep
    // their mode, and new ones are still limited by the umask.
    std::filesystem::path current;
    for (const auto& part : directory) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail(system_error("create the directory", current, errno));
        }
    }
    return {};
}

// Owns one descriptor and closes it on destruction. Moving transfers it, and -1 means none is
// held.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            if (m_fd >= 0) {
                ::close(m_fd);
            }
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    // Hands the descriptor to the caller, who must close it. write_file_in uses this so that
    // close's result can be checked.
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::string link_refusal(const std::filesystem::path& path) {
    return "refused to follow a symbolic link at " + path.string() + ": stores stay inside the app's data directory";
}

// Opens the folder `relative` beneath `base`, one name at a time, never following a link (`base`
// itself may be one). Missing folders are made (0700) when `create`; otherwise a missing one
// fails with ENOENT in `missing`.
Result<FileDescriptor> open_directory_beneath(const std::filesystem::path& base,
                                              const std::filesystem::path& relative, bool create,
                                              bool* missing = nullptr) {
    // Only the base is made by path name, which follows links. Folders beneath it are made with
    // mkdirat relative to an open descriptor.
    if (create) {
        if (auto made = make_directories(base); !made) {
            return std::unexpected(made.error());
        }
    }
    FileDescriptor current(::open(base.c_str(), directory_flags));
    if (current.get() < 0) {
        if (errno == ENOENT && missing != nullptr) {
            *missing = true;
        }
        return fail(system_error("open the directory", base, errno));
    }
    std::filesystem::path reached = base;
    for (const auto& part : relative) {
        reached /= part;
        // Empty and "." parts are skipped but still added to reached, so messages show the path as
        // given.
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            return fail("store path " + relative.string() + " must not contain `..`");
        }
        // If the name is a link, mkdirat fails with EEXIST and the openat below, with O_NOFOLLOW,
        // then refuses it.
        if (create && ::mkdirat(current.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail(system_error("create the directory", reached, errno));
        }
        FileDescriptor next(::openat(current.get(), part.c_str(), directory_flags | O_NOFOLLOW));
        if (next.get() < 0) {
            const int error = errno;
            if (error == ENOENT && missing != nullptr) {
                *missing = true;
            }
            // A link where a folder should be fails with ELOOP (or ENOTDIR for a link to a file).
            struct stat info {};
            // The entry is checked again so that a link gets the clearer refusal message instead
            // of the raw error.
            if (::fstatat(current.get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
                return fail(link_refusal(reached));
            }
            return fail(system_error("open the directory", reached, error));
        }
        // The move assignment closes the previous folder's descriptor.
        current = std::move(next);
    }
    return current;
}

// A fresh name for a temporary file beside `name`: the name with a dot before it and six random
// characters after it (what abandoned temporaries are recognised by).
std::string temporary_name(const std::string& name) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Seeded once per thread. sizeof alphabet counts the terminating NUL, so the range 0 to sizeof
    // - 2 covers the 62 letters and digits.
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string text = "." + name + ".";
    for (int i = 0; i < 6; ++i) {
        text += alphabet[pick(random)];
    }
    return text;
}

// Replaces `name` in the open folder `directory` (shown as `path` in messages) atomically.
Result<> write_file_in(int directory, const std::string& name, const std::filesystem::path& path,
                       std::string_view content, mode_t mode) {
    std::string temporary;
    FileDescriptor file(-1);
    // O_EXCL makes an existing name fail with EEXIST, and then another name is tried, up to 100
    // times. Any other error stops at once.
    for (int attempt = 0; attempt < 100 && file.get() < 0; ++attempt) {
        temporary = temporary_name(name);
        file = FileDescriptor(::openat(directory, temporary.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.get() < 0 && errno != EEXIST) {
            break;
        }
    }
    if (file.get() < 0) {
        // errno still holds the last openat's error here.
        return fail(system_error("create a temporary file for", path, errno));
    }
    auto abandon = [&](std::string_view what) {
        // errno is saved before unlinkat can overwrite it.
        const int error = errno;
        ::unlinkat(directory, temporary.c_str(), 0);
        return fail(system_error(what, path, error));
    };
    // The file is created 0600 and then set to the requested mode, which the umask does not
    // reduce.
    if (::fchmod(file.get(), mode) != 0) {
        return abandon("set the permissions of");
    }
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(file.get(), content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return abandon("write");
        }
        written += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so the final name never points to contents that are not yet on
    // disk.
    if (::fsync(file.get()) != 0) {
        return abandon("flush");
    }
    // Released so that close runs once and its result is checked. A close error can report a
    // failed write.
    if (::close(file.release()) != 0) {
        return abandon("close");
    }
    // Replaces a link of that name itself, never what it points to.
    if (::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) {
        return abandon("replace");
    }
    // The rename itself is only durable once the directory is flushed.
    if (::fsync(directory) != 0) {
        // The file has already been replaced here, so the temporary is gone and only the error is
        // reported.
        return fail(system_error("flush the directory of", path, errno));
    }
    return {};
}

} // namespace

std::string app_identifier(const AppContext& context) {
    // An empty configured identifier falls back to the one fixed in the build settings.
    return context.config.identifier.empty() ? std::string(settings::identifier) : context.config.identifier;
}

std::filesystem::path app_data_directory(std::string_view identifier) {
    return xdg_directory("XDG_DATA_HOME", ".local/share") / std::string(identifier);
}

std::filesystem::path app_config_directory(std::string_view identifier) {
    return user_config_directory() / std::string(identifier);
}

std::filesystem::path user_config_directory() {
    return xdg_directory("XDG_CONFIG_HOME", ".config");
}

// Unlike write_file_beneath, the folders of path are made and opened by name, so links along it
// are followed.
Result<> write_file_atomically(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    const std::filesystem::path directory = path.parent_path().empty() ? "." : path.parent_path();
    if (auto made = make_directories(directory); !made) {
        return made;
    }
    FileDescriptor dir(::open(directory.c_str(), directory_flags));
    if (dir.get() < 0) {
        return fail(system_error("open the directory of", path, errno));
    }
    return write_file_in(dir.get(), path.filename().string(), path, content, mode);
}

Result<std::optional<std::string>> read_file_beneath(const std::filesystem::path& base,
                                                     const std::filesystem::path& relative) {
    const auto path = base / relative;
    bool missing = false;
    // A missing folder is treated as a missing file; any other failure is returned as an error.
    auto directory = open_directory_beneath(base, relative.parent_path(), false, &missing);
    if (!directory) {
        if (missing) {
            return std::optional<std::string>();
        }
        return std::unexpected(directory.error());
    }
    // Non-blocking so that a pipe or device put in place of the file cannot hold the open.
    FileDescriptor file(
        ::openat(directory->get(), relative.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        // A missing file yields an empty optional, while an empty file yields an empty string.
        if (errno == ENOENT) {
            return std::optional<std::string>();
        }
        // With O_NOFOLLOW, a link as the final name fails with ELOOP.
        if (errno == ELOOP) {
            return fail(link_refusal(path));
        }
        return fail(system_error("read", path, errno));
    }
    struct stat info {};
    // Only a regular file is read, so a folder or device opened here is refused.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return fail("failed to read " + path.string() + ": not a regular file");
    }
    std::string content;
    std::array<char, 65536> chunk{};
    // Reads in 64 KiB chunks until end of file, retrying reads interrupted by a signal.
    while (true) {
        const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(system_error("read", path, errno));
        }
        if (n == 0) {
            break;
        }
        content.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(content));
}

Result<> write_file_beneath(const std::filesystem::path& base, const std::filesystem::path& relative,
                            std::string_view content, mode_t mode) {
    auto directory = open_directory_beneath(base, relative.parent_path(), true);
    if (!directory) {
        return std::unexpected(directory.error());
    }
    struct stat info {};
    const std::string name = relative.filename().string();
    // An existing link at the final name is refused before any temporary file is written.
    if (::fstatat(directory->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        return fail(link_refusal(base / relative));
    }
    return write_file_in(directory->get(), name, base / relative, content, mode);
}

void remove_files_beneath(const std::filesystem::path& base, const std::filesystem::path& directory,
                          const std::function<bool(std::string_view name)>& matches) {
    // Any failure to open or list the folder simply leaves its files in place.
    auto opened = open_directory_beneath(base, directory, false);
    if (!opened) {
        return;
    }
    // fdopendir takes ownership of its descriptor and closedir closes it, so a duplicate is
    // passed. The original stays open for fstatat and unlinkat.
    const int fd = ::dup(opened->get());
    DIR* listing = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (listing == nullptr) {
        if (fd >= 0) {
            ::close(fd);
        }
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        struct stat info {};
        // Only regular files are removed; matching links and folders are left alone.
        if (matches(entry->d_name) &&
            ::fstatat(opened->get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
            ::unlinkat(opened->get(), entry->d_name, 0);
        }
    }
    ::closedir(listing);
}

Result<std::filesystem::path> store_file_path(const std::filesystem::path& base, std::string_view name) {
    const std::string quoted = "`" + std::string(name) + "`";
    if (name.empty()) {
        return fail("store path must not be empty");
    }
    // A NUL would cut the name short at the system calls, so it is refused.
    if (name.find('\0') != std::string_view::npos) {
        return fail("store path must not contain a NUL character");
    }
    const std::filesystem::path relative{std::string(name)};
    if (relative.is_absolute() || name.starts_with('/')) {
        return fail("store path " + quoted + " must be relative to the app's data directory");
    }
    // ".." is checked before normalising, so "a/../b.json" is refused even though it would
    // normalise inside the base.
    for (const auto& part : relative) {
        if (part == "..") {
            return fail("store path " + quoted + " must not contain `..`");
        }
    }
    const auto normal = relative.lexically_normal();
    // For example, "./x.json" gives "x.json", "p//a.json" gives "p/a.json", and "prefs/" has no
    // file name and fails.
    if (normal.empty() || normal == "." || !normal.has_filename()) {
        return fail("store path " + quoted + " names no file");
    }
    return base / normal;
}


} // namespace vonu::shell::plugins

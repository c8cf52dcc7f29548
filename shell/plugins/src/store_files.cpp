// The app's directories and the atomic file replacement that the store, window-state and
// autostart plugins share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vonu/build_settings.hpp"
#include "vonu/shell/plugins/store.hpp"

namespace vonu::shell::plugins {
namespace {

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
    std::filesystem::path current;
    for (const auto& part : directory) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail(system_error("create the directory", current, errno));
        }
    }
    return {};
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

} // namespace

std::string app_identifier(const AppContext& context) {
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

Result<> write_file_atomically(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    const std::filesystem::path directory = path.parent_path().empty() ? "." : path.parent_path();
    if (auto made = make_directories(directory); !made) {
        return made;
    }
    std::string temporary = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
    FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0) {
        return fail(system_error("create a temporary file for", path, errno));
    }
    auto abandon = [&](std::string_view what) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return fail(system_error(what, path, error));
    };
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
    if (::fsync(file.get()) != 0) {
        return abandon("flush");
    }
    if (::close(file.release()) != 0) {
        return abandon("close");
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return abandon("replace");
    }
    // The rename itself is only durable once the directory is flushed.
    FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
        return fail(system_error("flush the directory of", path, errno));
    }
    return {};
}

Result<std::filesystem::path> store_file_path(const std::filesystem::path& base, std::string_view name) {
    const std::string quoted = "`" + std::string(name) + "`";
    if (name.empty()) {
        return fail("store path must not be empty");
    }
    if (name.find('\0') != std::string_view::npos) {
        return fail("store path must not contain a NUL character");
    }
    const std::filesystem::path relative{std::string(name)};
    if (relative.is_absolute() || name.starts_with('/')) {
        return fail("store path " + quoted + " must be relative to the app's data directory");
    }
    for (const auto& part : relative) {
        if (part == "..") {
            return fail("store path " + quoted + " must not contain `..`");
        }
    }
    const auto normal = relative.lexically_normal();
    if (normal.empty() || normal == "." || !normal.has_filename()) {
        return fail("store path " + quoted + " names no file");
    }
    return base / normal;
}

} // namespace vonu::shell::plugins

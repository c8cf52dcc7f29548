// Path functions of the "path" command group, on POSIX paths and the XDG base directories.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vonu/shell/error.hpp"

namespace vonu::shell::paths {

// The base directories by the numbers the page uses (1 audio ... 23 template).
enum class BaseDirectory {
    audio = 1, cache, config, data, local_data, document, download, picture, public_share, video, resource,
    temp, app_config, app_data, app_local_data, app_cache, app_log, desktop, executable, font, home, runtime,
    template_dir
};

// Where a base directory is for an application with this identifier; environment read at call.
Result<std::string> resolve_directory(BaseDirectory directory, std::string_view identifier);

// Lexical operations (no file system access), with the rules of the page's path module.
std::string normalize(std::string_view path);
std::string join(const std::vector<std::string>& parts);
// Resolves right to left until an absolute path is formed, then against the working directory.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);
Result<std::string> dirname(std::string_view path);
Result<std::string> extname(std::string_view path);
Result<std::string> basename(std::string_view path, std::optional<std::string_view> ext);
bool is_absolute(std::string_view path);

} // namespace vonu::shell::paths

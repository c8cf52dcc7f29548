/*
 * Finds per-user directories by the XDG base-directory conventions and works on slash-separated
 * path strings. resolve_directory needs an absolute HOME, fills in defaults for the data, config
 * and cache homes, and reads user-dirs.dirs for folders such as downloads and pictures. A missing
 * or unusable value comes back as a failed Result rather than a guess. normalize underlies join
 * and resolve, basename underlies extname, and these string functions do not touch the file
 * system.
 */
#include "vonu/shell/paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vonu::shell::paths {
namespace {

// Only an absolute value replaces the fallback; an unset, empty or relative variable yields
// fallback.
std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    // Relative values are invalid by the XDG rules and are ignored.
    if (value != nullptr && value[0] == '/') {
        return value;
    }
    return fallback;
}

// Every kind in resolve_directory is derived after this check, so an unset or relative HOME fails
// them all.
Result<std::string> home() {
    const char* value = std::getenv("HOME");
    if (value == nullptr || value[0] != '/') {
        return fail("the home directory is unknown");
    }
    return std::string(value);
}

// A user directory from user-dirs.dirs ("XDG_DOWNLOAD_DIR="$HOME/Downloads"").
Result<std::string> user_dir(const std::string& key, const std::string& home_dir) {
    const std::string config = env_or("XDG_CONFIG_HOME", home_dir + "/.config");
    // A missing file reads no lines and ends in the failure below.
    std::ifstream file(config + "/user-dirs.dirs");
    std::string line;
    while (std::getline(file, line)) {
        // Only lines of the form KEY="value" match; with home /home/u,
        // XDG_DOWNLOAD_DIR="$HOME/Downloads" gives /home/u/Downloads. Commented lines and other
        // quoting are skipped.
        if (!line.starts_with(key + "=\"")) {
            continue;
        }
        std::string value = line.substr(key.size() + 2);
        if (!value.empty() && value.back() == '"') {
            value.pop_back();
        }
        // Only a leading $HOME is expanded; any other variable stays as text, and a value that is
        // not absolute is skipped.
        if (value.starts_with("$HOME")) {
            value = home_dir + value.substr(5);
        }
        // A value that is still not absolute is passed over and the search goes on, so a later
        // valid line for the same key can still be used.
        if (!value.empty() && value.front() == '/') {
            return value;
        }
    }
    return fail("the directory " + key + " is not set for this user");
}

} // namespace

// Kinds tied to identifier append it to their base, so app_config for com.x with default config
// gives /home/u/.config/com.x. data and local_data, and their app_ forms, resolve to the same
// place.
Result<std::string> resolve_directory(BaseDirectory directory, std::string_view identifier) {
    auto home_dir = home();
    if (!home_dir) {
        return home_dir;
    }
    const std::string& h = *home_dir;
    const std::string id(identifier);
    const std::string data = env_or("XDG_DATA_HOME", h + "/.local/share");
    const std::string config = env_or("XDG_CONFIG_HOME", h + "/.config");
    const std::string cache = env_or("XDG_CACHE_HOME", h + "/.cache");
    switch (directory) {
    case BaseDirectory::audio:
        return user_dir("XDG_MUSIC_DIR", h);
    case BaseDirectory::cache:
        return cache;
    case BaseDirectory::config:
        return config;
    case BaseDirectory::data:
    case BaseDirectory::local_data:
        return data;
    case BaseDirectory::document:
        return user_dir("XDG_DOCUMENTS_DIR", h);
    case BaseDirectory::download:
        return user_dir("XDG_DOWNLOAD_DIR", h);
    case BaseDirectory::picture:
        return user_dir("XDG_PICTURES_DIR", h);
    case BaseDirectory::public_share:
        return user_dir("XDG_PUBLICSHARE_DIR", h);
    case BaseDirectory::video:
        return user_dir("XDG_VIDEOS_DIR", h);
    // The program's folder is the text before the last slash of the /proc/self/exe target, so
    // /usr/bin/app gives /usr/bin. readlink does not end the buffer with NUL, so its returned
    // length bounds the string.
    case BaseDirectory::resource: {
        char buffer[4096];
        const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        if (length <= 0) {
            return fail("the program's directory is unknown");
        }
        std::string exe(buffer, static_cast<std::size_t>(length));
        return exe.substr(0, exe.rfind('/'));
    }
    case BaseDirectory::temp:
        return env_or("TMPDIR", "/tmp");
    case BaseDirectory::app_config:
        return config + "/" + id;
    case BaseDirectory::app_data:
    case BaseDirectory::app_local_data:
        return data + "/" + id;
    case BaseDirectory::app_cache:
        return cache + "/" + id;
    case BaseDirectory::app_log:
        // Logs go under XDG_STATE_HOME, which defaults to ~/.local/state, as <id>/logs.
        return env_or("XDG_STATE_HOME", h + "/.local/state") + "/" + id + "/logs";
    case BaseDirectory::desktop:
        return user_dir("XDG_DESKTOP_DIR", h);
    case BaseDirectory::executable:
        return h + "/.local/bin";
    case BaseDirectory::font:
        return data + "/fonts";
    case BaseDirectory::home:
        return h;
    // The runtime directory has no fallback, unlike the others; it must be set and absolute.
    case BaseDirectory::runtime: {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr || runtime[0] != '/') {
            return fail("XDG_RUNTIME_DIR is not set");
        }
        return std::string(runtime);
    }
    case BaseDirectory::template_dir:
        return user_dir("XDG_TEMPLATES_DIR", h);
    }
    // Reached only for a value outside the listed enumerators.
    return fail("unknown base directory");
}

// Collapses repeated slashes and . parts, folds .. into the part before it and keeps a trailing
// slash: a/b/../c/ gives a/c/. Leading .. parts are kept for relative paths (a/../../b gives ../b)
// but dropped at the root (/../x gives /x). An empty path gives ., and a path that folds to
// nothing gives / or, if it ended in a slash, ./.
std::string normalize(std::string_view path) {
    if (path.empty()) {
        return ".";
    }
    const bool absolute = path.front() == '/';
    const bool trailing = path.back() == '/';
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The loop uses <= so that the text after the last slash, even when empty, is read as a part.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == ".") {
            // skip
        } else if (part == "..") {
            // A .. cancels only a real name; after another .. or at the start it is kept, except
            // at the root.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.emplace_back("..");
            }
        } else {
            parts.emplace_back(part);
        }
        start = end + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += '/';
        }
        out += parts[i];
    }
    if (out.empty()) {
        return absolute ? "/" : (trailing ? "./" : ".");
    }
    if (trailing && out != "/") {
        out += '/';
    }
    return out;
}

// Empty parts are skipped and the others are joined with slashes and normalized, so a later
// absolute part does not restart the path: a and /b give a/b.
std::string join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        if (part.empty()) {
            continue;
        }
        if (!joined.empty()) {
            joined += '/';
        }
        joined += part;
    }
    return normalize(joined);
}

// Reads parts from the right and stops at the first absolute one, so /x, y, /z, w gives /z/w; with
// no absolute part the result is placed under cwd. The trailing slash that normalize keeps is then
// removed, except for /.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
    std::string resolved;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->empty()) {
            continue;
        }
        resolved = resolved.empty() ? *it : *it + "/" + resolved;
        if (it->front() == '/') {
            break;
        }
    }
    if (resolved.empty() || resolved.front() != '/') {
        resolved = std::string(cwd) + (resolved.empty() ? "" : "/" + resolved);
    }
    std::string normal = normalize(resolved);
    if (normal.size() > 1 && normal.back() == '/') {
        normal.pop_back();
    }
    return normal;
}

// Trailing slashes are dropped first, so /a/b/ gives /a and /a gives /. The path / itself, and a
// path with no slash such as a, have no parent and fail.
Result<std::string> dirname(std::string_view path) {
    std::string trimmed(path);
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    const auto slash = trimmed.rfind('/');
    if (slash == std::string::npos) {
        return fail("Path " + std::string(path) + " has no parent directory");
    }
    if (slash == 0) {
        if (trimmed == "/") {
            return fail("Path / has no parent directory");
        }
        return std::string("/");
    }
    return trimmed.substr(0, slash);
}

Result<std::string> basename(std::string_view path, std::optional<std::string_view> ext) {
    std::string trimmed(path);
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    std::string name = trimmed.substr(trimmed.rfind('/') == std::string::npos ? 0 : trimmed.rfind('/') + 1);
    if (name.empty() || name == "/" || name == "..") {
        return fail("Path " + std::string(path) + " has no file name");
    }
    if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) {
        name.resize(name.size() - ext->size());
    }
    return name;
}

// The extension is the text after the name's last dot, without the dot: a.tar.gz gives gz. A name
// whose only dot is its first character, like .bashrc, or one that ends in a dot has no extension.
Result<std::string> extname(std::string_view path) {
    auto name = basename(path, std::nullopt);
    if (!name) {
        return name;
    }
    const auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name->size()) {
        return fail("Path " + std::string(path) + " has no extension");
    }
    return name->substr(dot + 1);
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

} // namespace vonu::shell::paths

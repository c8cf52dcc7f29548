// Persistent key-value stores of the "store" plugin, one JSON file each in the app's data
// directory, and the file helpers that other plugins share (XDG directories, atomic writes).
//
// Threading: a Store may be used from any thread; each call takes the store's own lock. The
// plugin's registry of loaded stores is guarded the same way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vonu/shell/app.hpp"

namespace vonu::shell::plugins {

// The identifier under which the app keeps its files: the configuration's, or the build's.
std::string app_identifier(const AppContext& context);
// $XDG_DATA_HOME (or ~/.local/share) / identifier.
std::filesystem::path app_data_directory(std::string_view identifier);
// $XDG_CONFIG_HOME (or ~/.config) / identifier.
std::filesystem::path app_config_directory(std::string_view identifier);
// $XDG_CONFIG_HOME (or ~/.config).
std::filesystem::path user_config_directory();

// Replaces `path` with `content` so that a crash at any moment leaves either the old file or
// the new one: a temporary file in the same directory is written, flushed to disk, renamed over
// the target and the directory flushed. The new file gets `mode`.
Result<> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                               mode_t mode = 0600);

// The file of the store named `name` (as the page names it) under `base`. Names that are empty,
// absolute or that climb out with ".." are refused: a page may only reach files in `base`.
Result<std::filesystem::path> store_file_path(const std::filesystem::path& base, std::string_view name);

// Files beneath a folder that a link cannot lead out of: each name of `relative` is opened inside
// the one before, and a symbolic link on the way or at the end is refused (with a message that
// says so), whatever it points to. `base` itself may be reached through links.
//
// The content of the file, or nothing when it (or a folder on the way) does not exist. Anything
// but a regular file is refused.
Result<std::optional<std::string>> read_file_beneath(const std::filesystem::path& base,
                                                     const std::filesystem::path& relative);
// write_file_atomically for a file beneath `base`; missing folders are made (0700).
Result<> write_file_beneath(const std::filesystem::path& base, const std::filesystem::path& relative,
                            std::string_view content, mode_t mode = 0600);
// Removes the regular files of the folder `directory` beneath `base` whose names match.
void remove_files_beneath(const std::filesystem::path& base, const std::filesystem::path& directory,
                          const std::function<bool(std::string_view name)>& matches);

struct StoreOptions {
    // Values a new store starts with and that `reset` returns to.
    nlohmann::json defaults = nlohmann::json::object();
    // Start empty (defaults only) and ignore the file's current content until the next save.
    bool create_new = false;
    // Write the file this long after the last change; nullopt writes only on save.
    std::optional<std::chrono::milliseconds> auto_save = std::chrono::milliseconds(100);
    // Permissions of the file when it is written.
    mode_t file_mode = 0600;
};

class Store {
public:
    // Reads the file if it exists. A file that is not a JSON object fails with a message that
    // names it; the file is left as it is.
    static Result<std::shared_ptr<Store>> open(std::filesystem::path file, std::string name,
                                               StoreOptions options);
    // The same for the file `relative` beneath `base`, reached without following links (see
    // read_file_beneath): reads and writes fail rather than leave `base`.
    static Result<std::shared_ptr<Store>> open(std::filesystem::path base, std::filesystem::path relative,
                                               std::string name, StoreOptions options);

    const std::filesystem::path& file() const { return m_file; }
    const std::string& name() const { return m_name; }
    const StoreOptions& options() const { return m_options; }

    std::optional<nlohmann::json> get(const std::string& key) const;
    void set(const std::string& key, nlohmann::json value);
    bool has(const std::string& key) const;
    // True when the key was there.
    bool erase(const std::string& key);
    void clear();
    // Back to the defaults.
    void reset();
    std::vector<std::string> keys() const;
    std::vector<nlohmann::json> values() const;
    std::vector<std::pair<std::string, nlohmann::json>> entries() const;
    std::size_t length() const;
    // Replaces the content with the file's (the defaults when there is no file). A corrupt file
    // fails and the content stays.
    Result<> reload();
    Result<> save();
    // True when there are changes that are not on disk yet.
    bool dirty() const;

    // Called after every change, outside the store's lock: with the key and its new value (none
    // when it was removed), or with an empty key when the whole content changed.
    using ChangeHandler =
        std::function<void(const std::string& key, const std::optional<nlohmann::json>& value)>;
    void set_change_handler(ChangeHandler handler);

private:
    Store(std::filesystem::path base, std::filesystem::path relative, std::string name, StoreOptions options);
    Result<nlohmann::json> read_file() const;
    void remove_abandoned_temporaries() const;

    // The file is m_relative beneath m_base; m_file is the two joined, for messages.
    std::filesystem::path m_base;
    std::filesystem::path m_relative;
    std::filesystem::path m_file;
    std::string m_name;
    StoreOptions m_options;
    mutable std::mutex m_mutex;
    nlohmann::json m_data = nlohmann::json::object();
    bool m_dirty = false;
    ChangeHandler m_on_change;
    void changed(const std::string& key, const std::optional<nlohmann::json>& value) const;
};

// The "store" plugin as other plugins reach it (app.plugin_as<StorePlugin>("store")).
class StorePlugin : public Plugin {
public:
    // The store of this name, loaded on first use. The same name always gives the same store.
    virtual Result<std::shared_ptr<Store>> store(std::string_view name, StoreOptions options = {}) = 0;
    // The directory that holds the store files.
    virtual std::filesystem::path directory() const = 0;
};

} // namespace vonu::shell::plugins

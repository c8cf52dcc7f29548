/*
 * Makes this program, and stops it being, the user's handler for URL schemes by rewriting the
 * user's desktop entries and mimeapps.list as GLib key files. Each public call reads a file with
 * load, where a missing file reads as empty, edits its string lists with get_list and set_list,
 * and writes it back with save, which first creates the parent directory. register_scheme writes
 * the handler entry before mimeapps.list, unregister_scheme edits mimeapps.list before the entry,
 * and is_default_for_scheme only reads. A scheme is always handled through its MIME type,
 * x-scheme-handler/ followed by the scheme.
 */
#include "deep_link_desktop.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

namespace vonu::shell::plugins::desktop {
namespace {

// Group names of mimeapps.list (the first two) and of a desktop entry (the third).
constexpr const char* defaults_group = "Default Applications";
constexpr const char* added_group = "Added Associations";
constexpr const char* entry_group = "Desktop Entry";

// Lets KeyFile free the GKeyFile on every return path, including the early failure returns.
struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

// Example: "myapp" becomes "x-scheme-handler/myapp", the key used in both mimeapps.list groups.
std::string mime_type(std::string_view scheme) {
    return "x-scheme-handler/" + std::string(scheme);
}

// Copies the message before clearing the error; a null error yields "unknown error".
std::string take_message(GError* error) {
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return message;
}

// An existing file keeps its comments and translations; a missing one starts empty.
Result<KeyFile> load(const std::filesystem::path& path) {
    // Created before the existence check so a missing path returns an empty key file to fill in.
    KeyFile file(g_key_file_new());
    std::error_code ignored;
    // An error from exists is ignored and treated like a missing file.
    if (!std::filesystem::exists(path, ignored)) {
        return file;
    }
    GError* error = nullptr;
    // Keeping comments and translations means rewriting a file does not drop the user's comments
    // or localised names.
    const auto flags = static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
    if (g_key_file_load_from_file(file.get(), path.c_str(), flags, &error) == FALSE) {
        return fail("failed to read " + path.string() + ": " + take_message(error));
    }
    return file;
}

// The parent directory is created first because the user's config or applications directory may
// not exist yet.
Result<> save(GKeyFile* file, const std::filesystem::path& path) {
    std::error_code error_code;
    std::filesystem::create_directories(path.parent_path(), error_code);
    if (error_code) {
        return fail("failed to create " + path.parent_path().string() + ": " + error_code.message());
    }
    GError* error = nullptr;
    if (g_key_file_save_to_file(file, path.c_str(), &error) == FALSE) {
        return fail("failed to write " + path.string() + ": " + take_message(error));
    }
    return {};
}

// A missing group or key leaves length at 0 and values null, giving an empty list; empty items are
// dropped, so "a;;b;" gives a and b.
std::vector<std::string> get_list(GKeyFile* file, const char* group, const std::string& key) {
    gsize length = 0;
    gchar** values = g_key_file_get_string_list(file, group, key.c_str(), &length, nullptr);
    std::vector<std::string> list;
    for (gsize i = 0; i < length; ++i) {
        if (values[i][0] != '\0') {
            list.emplace_back(values[i]);
        }
    }
    g_strfreev(values);
    return list;
}

// An empty list removes the key instead of writing an empty value, so unregistering leaves no
// empty keys behind.
void set_list(GKeyFile* file, const char* group, const std::string& key,
              const std::vector<std::string>& list) {
    if (list.empty()) {
        g_key_file_remove_key(file, group, key.c_str(), nullptr);
        return;
    }
    // The pointers borrow from list, which outlives the set call below.
    std::vector<const gchar*> values;
    for (const auto& value : list) {
        values.push_back(value.c_str());
    }
    g_key_file_set_string_list(file, group, key.c_str(), values.data(), values.size());
}

bool contains(std::span<const std::string> list, const std::string& value) {
    return std::ranges::find(list, value) != list.end();
}

// A variable is used only when it holds an absolute path; otherwise HOME, or GLib's home directory
// when HOME is unset or empty, is joined with under_home, e.g. XDG_CONFIG_HOME="cfg" with
// HOME=/home/u gives /home/u/.config.
std::filesystem::path from_env(const char* name, const char* under_home) {
    if (const char* value = std::getenv(name); value != nullptr && value[0] == '/') {
        return value;
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr && home[0] != '\0' ? home : g_get_home_dir()) / under_home;
}

} // namespace

// With HOME=/home/u and no XDG variables this gives /home/u/.local/share/applications and
// /home/u/.config/mimeapps.list.
UserDirs user_dirs() {
    return UserDirs{.applications = from_env("XDG_DATA_HOME", ".local/share") / "applications",
                    .mimeapps = from_env("XDG_CONFIG_HOME", ".config") / "mimeapps.list"};
}

// The g_ascii tests ignore the locale; e.g. "my-app+v1.2" passes, while "1app", "" and "my app"
// fail.
bool is_valid_scheme(std::string_view scheme) {
    if (scheme.empty() || !g_ascii_isalpha(scheme.front())) {
        return false;
    }
    return std::ranges::all_of(scheme,
                               [](char c) { return g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

std::string exec_line(std::string_view executable) {
    // Reserved characters force double quotes; inside them ", `, $ and \ take a backslash. A
    // literal "%" is always doubled so it is not read as a field code.
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    // Examples: "/usr/bin/app" gives "/usr/bin/app %u"; "/opt/My App/app" has a space, so it gives
    // "\"/opt/My App/app\" %u".
    const bool quote = executable.find_first_of(reserved) != std::string_view::npos;
    std::string out = quote ? "\"" : "";
    for (const char c : executable) {
        // Doubled whether or not the path is quoted, e.g. "/a%b" gives "/a%%b %u".
        if (c == '%') {
            out += "%%";
            continue;
        }
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            out += '\\';
        }
        out += c;
    }
    if (quote) {
        out += '"';
    }
    // %u is the field code for a single URL, which the desktop fills in with the link being
    // opened.
    return out + " %u";
}

// Type, Name, Exec, Terminal and NoDisplay are overwritten on every call, while MimeType keeps its
// other types and gains this one once.
Result<> register_scheme(const UserDirs& dirs, std::string_view scheme, const HandlerEntry& entry) {
    const std::string type = mime_type(scheme);
    const auto entry_path = dirs.applications / entry.desktop_id;
    auto desktop_entry = load(entry_path);
    if (!desktop_entry) {
        return std::unexpected(desktop_entry.error());
    }
    GKeyFile* file = desktop_entry->get();
    g_key_file_set_string(file, entry_group, "Type", "Application");
    g_key_file_set_string(file, entry_group, "Name", entry.name.c_str());
    g_key_file_set_string(file, entry_group, "Exec", exec_line(entry.executable).c_str());
    g_key_file_set_boolean(file, entry_group, "Terminal", FALSE);
    g_key_file_set_boolean(file, entry_group, "NoDisplay", TRUE);
    auto types = get_list(file, entry_group, "MimeType");
    if (!contains(types, type)) {
        types.push_back(type);
    }
    set_list(file, entry_group, "MimeType", types);
    // If this save succeeds but mimeapps.list then fails, the handler entry stays written.
    if (auto saved = save(file, entry_path); !saved) {
        return saved;
    }

    auto mimeapps = load(dirs.mimeapps);
    if (!mimeapps) {
        return std::unexpected(mimeapps.error());
    }
    // The default for the type is replaced by this entry alone.
    set_list(mimeapps->get(), defaults_group, type, {entry.desktop_id});
    auto added = get_list(mimeapps->get(), added_group, type);
    // Erasing before inserting moves the entry to the front without a duplicate, e.g. [other,
    // ours] becomes [ours, other].
    std::erase(added, entry.desktop_id);
    added.insert(added.begin(), entry.desktop_id);
    set_list(mimeapps->get(), added_group, type, added);
    return save(mimeapps->get(), dirs.mimeapps);
}

Result<> unregister_scheme(const UserDirs& dirs, std::string_view scheme, std::string_view handler_id,
                           std::span<const std::string> our_ids) {
    const std::string type = mime_type(scheme);
    auto mimeapps = load(dirs.mimeapps);
    if (!mimeapps) {
        return std::unexpected(mimeapps.error());
    }
    bool changed = false;
    for (const char* group : {defaults_group, added_group}) {
        auto list = get_list(mimeapps->get(), group, type);
        const auto before = list.size();
        // Every id in our_ids is removed from both groups, not only handler_id, so entries
        // installed under the identifier's name are removed as well.
        std::erase_if(list, [&](const std::string& id) { return contains(our_ids, id); });
        if (list.size() != before) {
            set_list(mimeapps->get(), group, type, list);
            changed = true;
        }
    }
    // The file is written only when a list really changed, so a scheme that was never registered
    // leaves mimeapps.list untouched.
    if (changed) {
        if (auto saved = save(mimeapps->get(), dirs.mimeapps); !saved) {
            return saved;
        }
    }

    const auto entry_path = dirs.applications / std::string(handler_id);
    std::error_code ignored;
    // No handler entry counts as success, since mimeapps.list is already done.
    if (!std::filesystem::exists(entry_path, ignored)) {
        return {};
    }
    auto desktop_entry = load(entry_path);
    if (!desktop_entry) {
        return std::unexpected(desktop_entry.error());
    }
    auto types = get_list(desktop_entry->get(), entry_group, "MimeType");
    std::erase(types, type);
    // When this scheme was the entry's last type the file is deleted; otherwise it is rewritten
    // with the remaining types.
    if (types.empty()) {
        std::error_code error_code;
        std::filesystem::remove(entry_path, error_code);
        if (error_code) {
            return fail("failed to remove " + entry_path.string() + ": " + error_code.message());
        }
        return {};
    }
    set_list(desktop_entry->get(), entry_group, "MimeType", types);
    return save(desktop_entry->get(), entry_path);
}

Result<bool> is_default_for_scheme(const UserDirs& dirs, std::string_view scheme,
                                   std::span<const std::string> our_ids) {
    auto mimeapps = load(dirs.mimeapps);
    if (!mimeapps) {
        return std::unexpected(mimeapps.error());
    }
    // Only the first listed default counts, e.g. "other.desktop;ours.desktop" gives false; a
    // missing key or file also gives false.
    const auto list = get_list(mimeapps->get(), defaults_group, mime_type(scheme));
    return !list.empty() && contains(our_ids, list.front());
}

} // namespace vonu::shell::plugins::desktop

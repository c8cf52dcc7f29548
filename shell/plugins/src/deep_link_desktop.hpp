// The user's own desktop database, as the freedesktop.org specifications lay it out: desktop
// entries in $XDG_DATA_HOME/applications and the default handlers in $XDG_CONFIG_HOME/mimeapps.list.
// The system-wide files are never touched.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "vonu/shell/error.hpp"

namespace vonu::shell::plugins::desktop {

struct UserDirs {
    std::filesystem::path applications; // $XDG_DATA_HOME/applications
    std::filesystem::path mimeapps;     // $XDG_CONFIG_HOME/mimeapps.list
};

// Read from the environment on every call (XDG_DATA_HOME, XDG_CONFIG_HOME, else under HOME).
UserDirs user_dirs();

// The entry this program writes for the schemes it handles.
struct HandlerEntry {
    std::string desktop_id; // file name, e.g. "vonu-desktop-handler.desktop"
    std::string name;
    std::string executable;
};

// A URL scheme as RFC 3986 writes it: a letter, then letters, digits, "+", "-" or ".".
bool is_valid_scheme(std::string_view scheme);

// The Exec value that starts `executable` with one URL, quoted as desktop entries require.
std::string exec_line(std::string_view executable);

// Lists the scheme's MIME type in the handler entry (creating it) and makes the entry the
// user's default for it.
Result<> register_scheme(const UserDirs& dirs, std::string_view scheme, const HandlerEntry& entry);
// Takes the given entries out of the user's defaults and associations for the scheme and the
// scheme out of the handler entry (removed once it lists no scheme).
Result<> unregister_scheme(const UserDirs& dirs, std::string_view scheme, std::string_view handler_id,
                           std::span<const std::string> our_ids);
// Whether the user's default for the scheme is one of `our_ids`.
Result<bool> is_default_for_scheme(const UserDirs& dirs, std::string_view scheme,
                                   std::span<const std::string> our_ids);

} // namespace vonu::shell::plugins::desktop

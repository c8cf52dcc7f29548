// Where the pages of the app's windows may go and where their downloads land. The app's windows
// ("main", "popout-*") show only the app's own pages; links out of the app go to the desktop's
// applications instead, and only the app's own pages may save files.
//
// Pure functions: any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vonu::shell::navigation {

// Whether the window with this label keeps its top-level document on the app's own origins.
bool keeps_own_pages(std::string_view window_label);

// Whether `uri` (as the web engine writes it) is a page of one of `origins` ("scheme://host[:port]",
// no trailing slash). The whole origin must match: "http://localhost:1420@elsewhere/" is not a
// page of "http://localhost:1420".
bool is_own_page(std::string_view uri, std::span<const std::string> origins);

// Whether a link that may not open in the window can go to the desktop's default application:
// web, mail and telephone links.
bool opens_outside(std::string_view uri);

// A file name that is safe to create in the download folder from what a page or server suggests:
// the last path part only, no control characters, no leading dots or blanks, at most 200 bytes
// (whole UTF-8 characters), and "download" when nothing is left.
std::string safe_file_name(std::string_view suggested);

// `folder`/`name` when no such entry exists yet, else "name (1).ext", "name (2).ext", ...;
// nothing after 9999 taken names.
std::optional<std::filesystem::path> unused_path(const std::filesystem::path& folder, const std::string& name);

} // namespace vonu::shell::navigation

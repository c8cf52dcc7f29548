// The configuration compiled into the program: identity, the main window, the tray, the page's
// content security policy, plugin settings and package information. Values that belong to the
// deployment (hosts, keys) come from the build-time settings.
#pragma once

#include <string>

#include "vonu/shell/config.hpp"
#include "vonu/shell/error.hpp"

namespace vonu::config {

// The content security policy of the served pages, built from the build-time host settings.
std::string content_security_policy();

// The configuration record; the development server address is validated here.
shell::Result<shell::AppConfig> make_app_config();

// Package information; the version (the release record's) is parsed as a semantic version.
shell::Result<shell::PackageInfo> make_package_info();

// The window record of the main window.
shell::WindowConfig main_window_config();

inline constexpr std::string_view package_name = "vonu-desktop";
inline constexpr std::string_view dev_server_url = "http://localhost:1420/";

} // namespace vonu::config

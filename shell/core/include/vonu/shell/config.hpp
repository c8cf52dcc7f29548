// Records of the compiled-in configuration that the shell reads: windows, tray, identity, the
// page's origin and policy, plugin settings and package information.
//
// All records are plain aggregates, built once before the shell starts and read-only afterwards,
// so any thread may read them without locking.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vonu/semver/semver.hpp"

namespace vonu::shell {

// A window as the configuration or the page describes it. The member initialisers are the
// defaults of a window record, so a record that names only a title describes the default window.
struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    bool create = true;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool focus = true;
    bool focusable = true;
    bool visible = true;
    bool decorations = true;
    bool shadow = true;
    bool drag_drop_enabled = true;
    bool allow_link_preview = true;
    bool fullscreen = false;
    bool transparent = false;
    bool maximized = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool hidden_title = false;
    bool accept_first_mouse = false;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool use_https_scheme = false;
    bool javascript_disabled = false;
    std::optional<std::string> user_agent;
    std::optional<std::string> theme;
    std::optional<std::string> background_color;
    std::optional<std::string> proxy_url;
    std::optional<std::string> parent;
    std::optional<nlohmann::json> window_effects;
    std::optional<bool> devtools;
    std::optional<std::string> additional_browser_args;
    std::optional<std::string> tabbing_identifier;
    std::optional<std::string> data_directory;
    std::optional<std::string> data_store_identifier;
    std::string title_bar_style = "visible";
    std::string background_throttling = "suspend";
    bool prevent_overflow = false;
    std::string scroll_bar_style = "default";

    friend bool operator==(const WindowConfig&, const WindowConfig&) = default;
};

struct TrayConfig {
    std::string icon_path;
    std::optional<std::string> id;
    std::optional<std::string> tooltip;
    std::optional<std::string> title;
    bool icon_as_template = false;
    bool show_menu_on_left_click = true;
};

struct FrontendConfig {
    std::string frontend_dist;
    // Parsed when the context is built; a development build loads its pages from here.
    std::string dev_url;
    // The build loads its pages from `dev_url` (a development build): pages of that origin then
    // get the bridge and call as the shell's own.
    bool use_dev_server = false;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    FrontendConfig frontend;
    std::vector<WindowConfig> windows;
    std::optional<TrayConfig> tray;
    std::string content_security_policy;
    // Plugin name -> the plugin's settings as JSON.
    nlohmann::json plugins = nlohmann::json::object();
    std::vector<std::string> bundle_icons;
};

struct PackageInfo {
    std::string name;
    semver::Version version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// 8-bit RGBA pixels, rows top to bottom, referring to constant data of the program.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint8_t> rgba;
};

enum class PageMode { plain, isolated };

} // namespace vonu::shell

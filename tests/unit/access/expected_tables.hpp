// What the built-in access tables must hold, written out by hand so that the tests check the
// resolver's output against an independent record rather than against the resolver's logic.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vonu::test::access {

// The framework-version command of core:app, as our manifest names it.
inline constexpr std::string_view shell_version_command = "shell_version";

// One plugin's expected row: the plugin name as it appears between "plugin:" and "|" in a command
// key, with the commands the page may call for it.
struct GrantedRow {
    std::string_view plugin;
    std::vector<std::string_view> commands;
};

// The plugin commands the page may call, per plugin name of the keys, commands in key order.
inline const std::vector<GrantedRow>& granted_rows() {
    // Built on the first call and returned by reference, so every caller shares one vector. Rows
    // follow the byte order of the full keys, not the bare names. That is why "window-state" comes
    // before "window": in "plugin:window-state|" the '-' (0x2D) sorts before the '|' (0x7C) of
    // "plugin:window|". The "app" row places shell_version_command between "remove_listener" and
    // "version", so if its value changes, its place in the row may have to change too.
    static const std::vector<GrantedRow> rows = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", shell_version_command,
          "version"}},
        {"autostart", {"disable", "enable", "is_enabled"}},
        {"clerk", {"get_client_authorization_header", "initialize", "set_client_authorization_header"}},
        {"deep-link", {"get_current"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"global-shortcut", {"is_registered", "register", "unregister"}},
        {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"notification",
         {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
          "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
          "register_action_types", "register_listener", "remove_active", "request_permission", "show"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"process", {"exit", "restart"}},
        {"resources", {"close"}},
        {"store",
         {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
          "reset", "save", "set", "values"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
          "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
        {"webview",
         {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position",
          "webview_size"}},
        {"window-state", {"filename", "restore_state", "save_window_state"}},
        {"window",
         {"available_monitors",
          "close",
          "current_monitor",
          "cursor_position",
          "get_all_windows",
          "hide",
          "inner_position",
          "inner_size",
          "internal_toggle_maximize",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "scale_factor",
          "set_focus",
          "show",
          "theme",
          "title"}},
    };
    return rows;
}

// The keys that hold two identical grants.
inline const std::set<std::string, std::less<>>& two_grant_keys() {
    // The lambda runs once, on the first call, and fills the set. The transparent std::less<> lets
    // callers look up with a string_view without building a std::string. Each command listed here
    // also appears in granted_rows(). For example, "event" yields "plugin:event|listen", the key
    // for which the lookup test expects two grants.
    static const std::set<std::string, std::less<>> keys = [] {
        // Only the rows are written by hand; the loop below turns them into full keys.
        const std::vector<GrantedRow> rows = {
            {"autostart", {"disable", "enable", "is_enabled"}},
            {"event", {"emit", "emit_to", "listen", "unlisten"}},
            {"notification", {"is_permission_granted", "notify", "request_permission"}},
            {"opener", {"open_url"}},
            {"os", {"arch", "platform", "version"}},
            {"process", {"restart"}},
            {"store", {"get", "load", "save", "set"}},
            {"updater", {"check", "download_and_install"}},
            {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
            {"window",
             {"available_monitors",
              "current_monitor",
              "cursor_position",
              "get_all_windows",
              "inner_position",
              "inner_size",
              "internal_toggle_maximize",
              "is_always_on_top",
              "is_closable",
              "is_decorated",
              "is_enabled",
              "is_focused",
              "is_fullscreen",
              "is_maximizable",
              "is_maximized",
              "is_minimizable",
              "is_minimized",
              "is_resizable",
              "is_visible",
              "monitor_from_point",
              "outer_position",
              "outer_size",
              "primary_monitor",
              "scale_factor",
              "theme",
              "title"}},
        };
        std::set<std::string, std::less<>> out;
        for (const auto& row : rows) {
            for (const auto command : row.commands) {
                // Forms the full key as "plugin:" + plugin + "|" + command, so {"process",
                // {"restart"}} gives "plugin:process|restart". The set drops duplicates and orders
                // the keys by bytes.
                out.insert("plugin:" + std::string(row.plugin) + "|" + std::string(command));
            }
        }
        return out;
    }();
    return keys;
}

// The commands of the core window manifest that the page cannot call.
inline const std::vector<std::string_view>& window_commands_without_key() {
    // Lists 46 commands in byte order. Together with the 30 "window" commands in granted_rows(),
    // they make up the 76 commands that manifest_figures() gives for "core:window". Two of them,
    // "set_size" and "start_dragging", are probed as unknown keys by the lookup test.
    static const std::vector<std::string_view> commands = {"center",
                                                           "create",
                                                           "destroy",
                                                           "maximize",
                                                           "minimize",
                                                           "request_user_attention",
                                                           "set_always_on_bottom",
                                                           "set_always_on_top",
                                                           "set_background_color",
                                                           "set_badge_count",
                                                           "set_badge_label",
                                                           "set_closable",
                                                           "set_content_protected",
                                                           "set_cursor_grab",
                                                           "set_cursor_icon",
                                                           "set_cursor_position",
                                                           "set_cursor_visible",
                                                           "set_decorations",
                                                           "set_effects",
                                                           "set_enabled",
                                                           "set_focusable",
                                                           "set_fullscreen",
                                                           "set_icon",
                                                           "set_ignore_cursor_events",
                                                           "set_max_size",
                                                           "set_maximizable",
                                                           "set_min_size",
                                                           "set_minimizable",
                                                           "set_overlay_icon",
                                                           "set_position",
                                                           "set_progress_bar",
                                                           "set_resizable",
                                                           "set_shadow",
                                                           "set_simple_fullscreen",
                                                           "set_size",
                                                           "set_size_constraints",
                                                           "set_skip_taskbar",
                                                           "set_theme",
                                                           "set_title",
                                                           "set_title_bar_style",
                                                           "set_visible_on_all_workspaces",
                                                           "start_dragging",
                                                           "start_resize_dragging",
                                                           "toggle_maximize",
                                                           "unmaximize",
                                                           "unminimize"};
    return commands;
}

// The counts one manifest of the built-in table must show, looked up by its key.
struct ManifestFigures {
    std::string_view key;
    // Distinct command names across all of the manifest's permissions, with allowed and denied
    // lists counted together.
    std::size_t commands;
    // Most manifests hold one allow and one deny permission per command, so this is usually twice
    // commands. "clerk" and "opener" have one extra permission each, giving 3 commands and 7
    // permissions. The column sums to 464.
    std::size_t permissions;
    // -1: no default set.
    int default_members;
};

// Table order.
inline const std::vector<ManifestFigures>& manifest_figures() {
    // Rows are in byte order of key, the order in which the table walks its manifests; "core"
    // precedes "core:app" because it is a prefix of it. Only "oauth" has -1, so 22 of the 23 rows
    // have a default set. "core" has no commands or permissions, only a nine-member default set.
    static const std::vector<ManifestFigures> figures = {
        {"autostart", 3, 6, 3},
        {"clerk", 3, 7, 1},
        {"core", 0, 0, 9},
        {"core:app", 14, 28, 7},
        {"core:event", 4, 8, 4},
        {"core:image", 5, 10, 5},
        {"core:menu", 22, 44, 22},
        {"core:path", 8, 16, 8},
        {"core:resources", 1, 2, 1},
        {"core:tray", 11, 22, 11},
        {"core:webview", 18, 36, 4},
        {"core:window", 76, 152, 26},
        {"deep-link", 4, 8, 1},
        {"global-shortcut", 5, 10, 0},
        {"http", 5, 10, 5},
        {"notification", 16, 32, 16},
        {"oauth", 2, 4, -1},
        {"opener", 3, 7, 3},
        {"os", 8, 16, 7},
        {"process", 2, 4, 2},
        {"store", 14, 28, 14},
        {"updater", 4, 8, 4},
        {"window-state", 3, 6, 3},
    };
    return figures;
}

} // namespace vonu::test::access

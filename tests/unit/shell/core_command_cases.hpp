// Arguments for every core command that the permission table grants to the page: valid ones,
// made with the help of earlier calls, and bad ones that the shell must refuse. Shared by the
// in-memory sweep and the sweep through a real page.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vonu/shell/access/built_in.hpp"

namespace vonu::test::shell {

using nlohmann::json;

// A 1 x 1 PNG image.
inline const std::vector<int> tiny_png = {
    137, 80, 78, 71, 13, 10, 26,  10,  0,   0,   0, 13, 73, 72, 68, 82, 0,  0,   0,   1,  0,  0,  0,  1,
    8,   6,  0,  0,  0,  31, 21,  196, 137, 0,   0, 0,  13, 73, 68, 65, 84, 120, 156, 99, 16, 80, 48, 248,
    15,  0,  2,  4,  1,  96, 141, 188, 187, 113, 0, 0,  0,  0,  73, 69, 78, 68,  174, 66, 96, 130};

// A permission key counts as core only if the part between "plugin:" and '|' is one of these
// groups.
inline const std::set<std::string> core_groups = {"app",       "image", "menu",    "path",
                                                  "resources", "tray",  "webview", "window"};

// The commands of the shell's own groups that the permission table grants, as (group, command).
inline std::vector<std::pair<std::string, std::string>> granted_core_commands() {
    std::vector<std::pair<std::string, std::string>> commands;
    for (const auto& [key, grants] : vonu::shell::access::make_command_permission_table().allowed_grants) {
        const std::string text(key);
        const auto bar = text.find('|');
        // Skips the seven characters of "plugin:". For example, "plugin:menu|new" has its bar at
        // 11 and gives "menu". The prefix is checked on the next line.
        const std::string group = text.substr(7, bar - 7);
        if (text.starts_with("plugin:") && core_groups.contains(group)) {
            commands.emplace_back(group, text.substr(bar + 1));
        }
    }
    return commands;
}

// Builds the arguments for the core-command sweeps. Each sweep supplies the Call that sends a
// command and hands back its answer. Valid arguments are often made from the answers of earlier
// calls. The counters keep tray ids and window labels unique across cases, and the PNG path
// records where from_path's file was written.
class CoreCommandCases {
public:
    // Makes a call that must succeed and returns its value.
    using Call = std::function<json(const std::string& command, const json& args)>;
    explicit CoreCommandCases(Call call) : m_call(std::move(call)) {}

    // Passes straight to the supplied Call, which per its contract must succeed.
    json ok(const std::string& command, const json& args) { return m_call(command, args); }
    // image|new answers with the bare resource id, which is converted to an integer here.
    std::uint64_t image() {
        return ok("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
    }
    // menu|new answers with an object, so the id is read from its "rid" field.
    std::uint64_t menu_item(const std::string& kind, json options) {
        return ok("plugin:menu|new", {{"kind", kind}, {"options", std::move(options)}})["rid"];
    }
    // A menu holding one item with the id "first".
    std::uint64_t menu() {
        const auto item = menu_item("MenuItem", {{"id", "first"}, {"text", "First"}});
        return menu_item("Menu", {{"items", {item}}});
    }
    json tray() {
        // Gives trays the ids "tray-0", "tray-1" and so on, so no two cases reuse one. The whole
        // answer is returned, since callers need both "id" and "rid".
        return ok("plugin:tray|new", {{"options", {{"id", "tray-" + std::to_string(m_trays++)}}}});
    }

    // Arguments with which a command must succeed; makes what the command works on first.
    json valid_args(const std::string& group, const std::string& command) {
        if (group == "window") {
            // close, hide and show each get their own hidden popout, so the page running the sweep
            // stays open and visible.
            if (command == "close" || command == "hide" || command == "show") {
                // A window of its own, so that the page that calls stays as it is.
                const std::string label = "popout-case-" + std::to_string(m_windows++);
                ok("plugin:webview|create_webview_window",
                   {{"options", {{"label", label}, {"visible", false}}}});
                return {{"label", label}};
            }
            if (command == "monitor_from_point") {
                return {{"x", 10}, {"y", 10}};
            }
            return json::object();
        }
        if (group == "webview") {
            if (command == "create_webview_window") {
                return {{"options",
                         {{"label", "popout-made"}, {"url", "index.html"}, {"width", 300}, {"height", 200}}}};
            }
            return json::object();
        }
        if (group == "app") {
            // Listener commands need an event name; the other app commands take no args.
            return command.ends_with("listener") ? json{{"event", "changed"}} : json::object();
        }
        if (group == "path") {
            if (command == "resolve_directory") {
                return {{"directory", 12}};
            }
            if (command == "resolve" || command == "join") {
                return {{"paths", {"/a", "b"}}};
            }
            return {{"path", "/a/b.txt"}};
        }
        if (group == "image") {
            if (command == "new") {
                return {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}};
            }
            if (command == "from_bytes") {
                return {{"bytes", tiny_png}};
            }
            if (command == "from_path") {
                // Writes the PNG bytes to gtest's temp folder, so from_path has a real file to
                // read.
                m_png_path = ::testing::TempDir() + "core_groups_tiny.png";
                std::ofstream file(m_png_path, std::ios::binary);
                for (int byte : tiny_png) {
                    file.put(static_cast<char>(byte));
                }
                return {{"path", m_png_path}};
            }
            return {{"rid", image()}};
        }
        if (group == "resources") {
            return {{"rid", image()}};
        }
        if (group == "menu") {
            if (command == "new") {
                return {{"kind", "MenuItem"}, {"options", {{"text", "Hi"}}}};
            }
            if (command == "create_default") {
                return json::object();
            }
            if (command == "is_checked" || command == "set_checked") {
                // A Check item with checked=true, so set_checked to false has something to change.
                return {{"rid", menu_item("Check", {{"checked", true}})}, {"checked", false}};
            }
            if (command == "set_icon") {
                return {{"rid", menu_item("Icon", json::object())}, {"icon", image()}};
            }
            if (command == "text" || command == "set_text" || command == "is_enabled" ||
                command == "set_enabled" || command == "set_accelerator") {
                // One object serves all five commands. Each takes the fields it needs: text,
                // enabled or accelerator.
                return {{"rid", menu_item("MenuItem", {{"text", "x"}})},
                        {"text", "y"},
                        {"enabled", false},
                        {"accelerator", "CmdOrCtrl+Shift+A"}};
            }
            // The remaining commands work on a menu whose only item has the id "first".
            const auto rid = menu();
            if (command == "append" || command == "prepend" || command == "insert") {
                return {{"rid", rid}, {"items", {menu_item("MenuItem", json::object())}}, {"position", 1}};
            }
            if (command == "remove") {
                // Removes the first entry that menu|items lists for this menu.
                return {{"rid", rid}, {"item", ok("plugin:menu|items", {{"rid", rid}})[0]}};
            }
            // position 0 and id "first" both point at the item that menu() made.
            return {{"rid", rid}, {"position", 0}, {"id", "first"}};
        }
        if (group == "tray") {
            if (command == "new") {
                return {
                    {"options", {{"id", "fresh"}, {"tooltip", "Tip"}, {"menu", menu()}, {"icon", image()}}}};
            }
            // Every tray command other than new gets its own tray. The answer below carries the
            // fields of all the setters, so each setter finds its own.
            const auto made = tray();
            if (command == "get_by_id" || command == "remove_by_id") {
                return {{"id", made["id"]}};
            }
            return {{"rid", made["rid"]}, {"icon", image()},    {"menu", menu()},
                    {"tooltip", "t"},     {"title", "T"},       {"path", "/tmp"},
                    {"visible", false},   {"asTemplate", true}, {"onLeft", false}};
        }
        return json::object();
    }

    // Arguments a command must refuse, or null for a command that takes none.
    static json bad_args(const std::string& group, const std::string& command) {
        static const std::set<std::string> without_args = {"window|get_all_windows",
                                                           "window|available_monitors",
                                                           "window|primary_monitor",
                                                           "window|cursor_position",
                                                           "webview|get_all_webviews",
                                                           "app|version",
                                                           "app|name",
                                                           "app|identifier",
                                                           "app|bundle_type",
                                                           "app|shell_version",
                                                           "menu|create_default"};
        // Keys use the same "group|command" form as the permission table, without the "plugin:"
        // prefix.
        const std::string key = group + "|" + command;
        if (without_args.contains(key)) {
            return nullptr;
        }
        if (key == "window|monitor_from_point") {
            return {{"x", "left"}, {"y", 1}};
        }
        if (key == "webview|create_webview_window") {
            return {{"options", {{"label", 5}}}};
        }
        // Window and webview commands name their target by label, so a number there must be
        // refused.
        if (group == "window" || group == "webview") {
            return {{"label", 42}};
        }
        if (group == "app") {
            return {{"event", 5}};
        }
        if (group == "path") {
            if (command == "resolve_directory") {
                return {{"directory", 0}};
            }
            return command == "resolve" || command == "join" ? json{{"paths", "a"}} : json{{"path", 5}};
        }
        if (key == "image|new") {
            return {{"rgba", "pixels"}, {"width", 1}, {"height", 1}};
        }
        if (key == "image|from_bytes") {
            return {{"bytes", "png"}};
        }
        if (key == "image|from_path") {
            return {{"path", 5}};
        }
        if (key == "menu|new") {
            return {{"kind", "Bogus"}};
        }
        if (key == "tray|new") {
            return {{"options", {{"id", 5}}}};
        }
        if (key == "tray|get_by_id" || key == "tray|remove_by_id") {
            return {{"id", 5}};
        }
        // Every other command is aimed at a resource id, and a string id must be refused.
        return {{"rid", "one"}};
    }

private:
    Call m_call;
    // Counts the trays made so far, so each new one gets a fresh id.
    int m_trays = 0;
    // Counts the popout windows made for close, hide and show, so labels never repeat.
    int m_windows = 0;
    // Where the from_path case wrote its PNG file.
    std::string m_png_path;
};

} // namespace vonu::test::shell

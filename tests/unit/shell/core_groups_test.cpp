// Every core command that the permission table grants to the page, called through the page
// channel on the in-memory backend: each answers with valid arguments and refuses bad ones with
// the shell's text.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "vonu/shell/access/built_in.hpp"
#include "vonu/shell/app.hpp"
#include "vonu/shell/headless/backend.hpp"

namespace {

using namespace vonu::shell;
using nlohmann::json;

// A 1 x 1 PNG image.
const std::vector<int> tiny_png = {137, 80, 78, 71, 13, 10, 26, 10, 0,  0,   0,   13,  73,  72,  68,  82,  0,  0,
                                   0,   1,  0,  0,  0,  1,  8,  6,  0,  0,   0,   31,  21,  196, 137, 0,   0,  0,
                                   13,  73, 68, 65, 84, 120, 156, 99, 16, 80, 48, 248, 15, 0,  2,  4,  1,  96,
                                   141, 188, 187, 113, 0, 0,  0,  0,  73, 69, 78, 68, 174, 66, 96, 130};

const std::set<std::string> core_groups = {"app", "image", "menu", "path", "resources", "tray", "webview", "window"};

struct Reply {
    int status = 0;
    json body;
};

class ShellCoreGroups : public ::testing::Test {
protected:
    void SetUp() override {
        auto owned = std::make_unique<headless::HeadlessBackend>();
        m_backend = owned.get();
        AppContext context;
        context.config.identifier = "dev.vonu.test";
        context.config.windows = {WindowConfig{.title = "Main"},
                                  WindowConfig{.label = "popout-second", .title = "Second"}};
        context.access = access::make_access_authority();
        static const std::vector<std::uint8_t> tray_pixels(16 * 16 * 4, 200);
        context.tray_image = Image{.width = 16, .height = 16, .rgba = tray_pixels};
        auto built = Builder().build(std::move(context), std::move(owned));
        ASSERT_TRUE(built) << built.error().message;
        m_app.emplace(std::move(*built));
    }

    Reply call(const std::string& command, const json& args) {
        SchemeRequest request;
        request.window = m_backend->window("main")->id;
        request.uri = "ipc://localhost/" + command;
        request.method = "POST";
        request.headers["origin"] = std::string(asset_origin);
        request.headers["content-type"] = "application/json";
        const auto& script = m_backend->options().bridge_script;
        auto start = script.find("var key = \"") + 11;
        request.headers["vonu-invoke-key"] = script.substr(start, script.find('"', start) - start);
        const std::string body = args.dump();
        request.body.assign(body.begin(), body.end());
        Reply reply;
        m_backend->options().schemes.ipc(std::move(request), [&](SchemeResponse response) {
            reply.status = response.status;
            reply.body = json::parse(response.body.begin(), response.body.end(), nullptr, false);
        });
        return reply;
    }

    // A call that must succeed; its value.
    json ok(const std::string& command, const json& args) {
        auto reply = call(command, args);
        EXPECT_EQ(reply.status, 200) << command << " " << args.dump() << " -> " << reply.body.dump();
        return reply.body;
    }

    std::uint64_t image() { return ok("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}}); }
    std::uint64_t menu_item(const std::string& kind, json options) {
        return ok("plugin:menu|new", {{"kind", kind}, {"options", std::move(options)}})["rid"];
    }
    // A menu holding one item with the id "first".
    std::uint64_t menu() {
        const auto item = menu_item("MenuItem", {{"id", "first"}, {"text", "First"}});
        return menu_item("Menu", {{"items", {item}}});
    }
    json tray() {
        return ok("plugin:tray|new", {{"options", {{"id", "tray-" + std::to_string(m_trays++)}}}});
    }

    // Arguments with which a command must succeed; makes what the command works on first.
    json valid_args(const std::string& group, const std::string& command) {
        if (group == "window") {
            if (command == "close") {
                return {{"label", "popout-second"}};
            }
            if (command == "monitor_from_point") {
                return {{"x", 10}, {"y", 10}};
            }
            return json::object();
        }
        if (group == "webview") {
            if (command == "create_webview_window") {
                return {{"options", {{"label", "popout-made"}, {"url", "index.html"}, {"width", 300}, {"height", 200}}}};
            }
            return json::object();
        }
        if (group == "app") {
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
                return {{"rid", menu_item("Check", {{"checked", true}})}, {"checked", false}};
            }
            if (command == "set_icon") {
                return {{"rid", menu_item("Icon", json::object())}, {"icon", image()}};
            }
            if (command == "text" || command == "set_text" || command == "is_enabled" || command == "set_enabled" ||
                command == "set_accelerator") {
                return {{"rid", menu_item("MenuItem", {{"text", "x"}})},
                        {"text", "y"},
                        {"enabled", false},
                        {"accelerator", "CmdOrCtrl+Shift+A"}};
            }
            const auto rid = menu();
            if (command == "append" || command == "prepend" || command == "insert") {
                return {{"rid", rid}, {"items", {menu_item("MenuItem", json::object())}}, {"position", 1}};
            }
            if (command == "remove") {
                return {{"rid", rid}, {"item", ok("plugin:menu|items", {{"rid", rid}})[0]}};
            }
            return {{"rid", rid}, {"position", 0}, {"id", "first"}};
        }
        if (group == "tray") {
            if (command == "new") {
                return {{"options", {{"id", "fresh"}, {"tooltip", "Tip"}, {"menu", menu()}, {"icon", image()}}}};
            }
            const auto made = tray();
            if (command == "get_by_id" || command == "remove_by_id") {
                return {{"id", made["id"]}};
            }
            return {{"rid", made["rid"]},       {"icon", image()},   {"menu", menu()},    {"tooltip", "t"},
                    {"title", "T"},             {"path", "/tmp"},    {"visible", false},  {"asTemplate", true},
                    {"onLeft", false}};
        }
        return json::object();
    }

    // Arguments a command must refuse, or null for a command that takes none.
    static json bad_args(const std::string& group, const std::string& command) {
        static const std::set<std::string> without_args = {
            "window|get_all_windows",  "window|available_monitors", "window|primary_monitor",
            "window|cursor_position",  "webview|get_all_webviews",  "app|version",
            "app|name",                "app|identifier",            "app|bundle_type",
            "app|shell_version",       "menu|create_default"};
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
        return {{"rid", "one"}};
    }

    headless::HeadlessBackend* m_backend = nullptr;
    std::optional<App> m_app;
    int m_trays = 0;
    std::string m_png_path;
};

std::vector<std::pair<std::string, std::string>> granted_core_commands() {
    std::vector<std::pair<std::string, std::string>> commands;
    for (const auto& [key, grants] : access::make_command_permission_table().allowed_grants) {
        const std::string text(key);
        const auto bar = text.find('|');
        const std::string group = text.substr(7, bar - 7);
        if (text.starts_with("plugin:") && core_groups.contains(group)) {
            commands.emplace_back(group, text.substr(bar + 1));
        }
    }
    return commands;
}

TEST_F(ShellCoreGroups, EveryGrantedCommandAnswersAndRefusesBadArguments) {
    const auto commands = granted_core_commands();
    std::map<std::string, int> per_group;
    for (const auto& [group, command] : commands) {
        ++per_group[group];
    }
    EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 7}, {"image", 5}, {"menu", 22}, {"path", 8},
                                                       {"resources", 1}, {"tray", 11}, {"webview", 5},
                                                       {"window", 30}}));
    for (const auto& [group, command] : commands) {
        const std::string key = "plugin:" + group + "|" + command;
        SCOPED_TRACE(key);
        ok(key, valid_args(group, command));
        const json bad = bad_args(group, command);
        if (bad.is_null()) {
            continue;
        }
        auto refused = call(key, bad);
        EXPECT_EQ(refused.status, 400) << refused.body.dump();
        ASSERT_TRUE(refused.body.is_string()) << refused.body.dump();
        EXPECT_TRUE(refused.body.get<std::string>().starts_with("invalid args `"))
            << refused.body.get<std::string>();
        EXPECT_NE(refused.body.get<std::string>().find("for command `" + key + "`"), std::string::npos)
            << refused.body.get<std::string>();
    }
}

TEST_F(ShellCoreGroups, WindowGettersAnswerInPhysicalPixelsWithMonitors) {
    m_backend->set_cursor_position({30, 40});
    const json monitor = {{"name", "headless-0"},
                          {"size", {{"width", 1920}, {"height", 1080}}},
                          {"position", {{"x", 0}, {"y", 0}}},
                          {"scaleFactor", 1},
                          {"workArea", {{"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1920}, {"height", 1040}}}}}};
    EXPECT_EQ(ok("plugin:window|available_monitors", json::object()), json::array({monitor}));
    EXPECT_EQ(ok("plugin:window|primary_monitor", json::object()), monitor);
    EXPECT_EQ(ok("plugin:window|current_monitor", json::object()), monitor);
    EXPECT_EQ(ok("plugin:window|monitor_from_point", {{"x", 5000}, {"y", 0}}), nullptr);
    EXPECT_EQ(ok("plugin:window|cursor_position", json::object()), (json{{"x", 30}, {"y", 40}}));
    EXPECT_EQ(ok("plugin:window|outer_size", json::object()), (json{{"width", 800}, {"height", 600}}));
    EXPECT_EQ(ok("plugin:window|scale_factor", json::object()), 1);
    EXPECT_EQ(ok("plugin:window|theme", json::object()), nullptr);
    EXPECT_EQ(ok("plugin:window|is_resizable", json::object()), true);
    EXPECT_EQ(ok("plugin:window|is_maximized", json::object()), false);
    ok("plugin:window|internal_toggle_maximize", json::object());
    EXPECT_EQ(ok("plugin:window|is_maximized", json::object()), true);
    ok("plugin:window|internal_toggle_maximize", {{"label", "main"}});
    EXPECT_EQ(ok("plugin:window|is_maximized", json::object()), false);
    EXPECT_EQ(call("plugin:window|is_minimized", {{"label", "nowhere"}}).body, "window not found: nowhere");
}

TEST_F(ShellCoreGroups, WebviewsFollowWindowsAndNewWindowsKeepTheLabelRules) {
    EXPECT_EQ(ok("plugin:webview|get_all_webviews", json::object()),
              json::parse(R"([{"label":"main","windowLabel":"main"},
                              {"label":"popout-second","windowLabel":"popout-second"}])"));
    ok("plugin:webview|create_webview_window",
       {{"options", {{"label", "popout-x"}, {"title", "X"}, {"width", 320}, {"height", 240}, {"visible", false}}}});
    auto* made = m_backend->window("popout-x");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->request.config.title, "X");
    EXPECT_EQ(made->request.config.width, 320);
    EXPECT_FALSE(made->visible);
    EXPECT_EQ(ok("plugin:webview|webview_size", {{"label", "popout-x"}}), (json{{"width", 320}, {"height", 240}}));
    EXPECT_EQ(call("plugin:webview|create_webview_window", {{"options", {{"label", "popout-x"}}}}).body,
              "a window with label `popout-x` already exists");
    EXPECT_EQ(call("plugin:webview|create_webview_window", {{"options", {{"label", "bad label"}}}}).body,
              "Window label must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    EXPECT_EQ(call("plugin:webview|create_webview_window", {{"options", {{"label", "f"}, {"url", "file:///etc"}}}})
                  .status,
              400);
    ok("plugin:webview|internal_toggle_devtools", json::object());
    EXPECT_TRUE(m_backend->window("main")->devtools_open);
}

TEST_F(ShellCoreGroups, MenusAreBuiltChangedAndPoppedUpFromThePage) {
    const auto menu_rid = menu();
    const auto check = menu_item("Check", {{"id", "c"}, {"text", "Check"}});
    const auto separator = menu_item("Predefined", {{"item", "Separator"}});
    ok("plugin:menu|append", {{"rid", menu_rid}, {"items", {check, separator}}});
    ok("plugin:menu|prepend", {{"rid", menu_rid}, {"items", menu_item("MenuItem", {{"id", "zero"}})}});
    auto items = ok("plugin:menu|items", {{"rid", menu_rid}});
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0]["id"], "zero");
    EXPECT_EQ(items[2], (json{{"rid", check}, {"id", "c"}, {"kind", "Check"}}));
    EXPECT_EQ(ok("plugin:menu|get", {{"rid", menu_rid}, {"id", "c"}})["rid"], check);
    EXPECT_EQ(ok("plugin:menu|remove_at", {{"rid", menu_rid}, {"position", 0}})["id"], "zero");
    EXPECT_EQ(ok("plugin:menu|remove_at", {{"rid", menu_rid}, {"position", 9}}), nullptr);
    ok("plugin:menu|set_checked", {{"rid", check}, {"checked", true}});
    EXPECT_EQ(ok("plugin:menu|is_checked", {{"rid", check}}), true);
    EXPECT_EQ(call("plugin:menu|is_checked", {{"rid", menu_rid}}).body, "only check items have a checked state");
    EXPECT_EQ(call("plugin:menu|append", {{"rid", menu_rid}, {"items", {menu_rid}}}).body,
              "a menu cannot be an item of another menu; use a submenu");
    auto submenu = menu_item("Submenu", {{"text", "More"}});
    ok("plugin:menu|append", {{"rid", menu_rid}, {"items", {submenu}}});
    EXPECT_EQ(call("plugin:menu|append", {{"rid", submenu}, {"items", {submenu}}}).body,
              "a menu item cannot be placed inside itself");
    EXPECT_EQ(call("plugin:menu|set_accelerator", {{"rid", check}, {"accelerator", "Ctrl+Nope+"}}).status, 400);

    ok("plugin:menu|popup", {{"rid", menu_rid}});
    ASSERT_TRUE(m_backend->popped_up_menu());
    ASSERT_EQ(m_backend->popped_up_menu()->entries.size(), 4u);
    EXPECT_EQ(m_backend->popped_up_menu()->entries[1]->kind, MenuItem::Kind::item);
    EXPECT_EQ(m_backend->popped_up_menu()->entries[2]->kind, MenuItem::Kind::separator);

    EXPECT_EQ(ok("plugin:menu|set_as_window_menu", {{"rid", menu_rid}}), nullptr);
    const auto other = menu();
    EXPECT_EQ(ok("plugin:menu|set_as_window_menu", {{"rid", other}})["rid"], menu_rid);
    ok("plugin:resources|close", {{"rid", check}});
    EXPECT_EQ(call("plugin:menu|is_checked", {{"rid", check}}).body,
              "resource id " + std::to_string(check) + " does not exist");
}

TEST_F(ShellCoreGroups, TrayIconsAreMadeFoundAndRemovedById) {
    const auto made = ok("plugin:tray|new", {{"options", {{"id", "status"}, {"title", "Vonu"}, {"menu", menu()}}}});
    ASSERT_TRUE(m_backend->trays().contains("status"));
    EXPECT_EQ(m_backend->trays()["status"].options.title, "Vonu");
    EXPECT_EQ(m_backend->trays()["status"].options.menu.entries.size(), 1u);
    EXPECT_EQ(made["id"], "status");
    EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", "status"}}), made["rid"]);
    EXPECT_EQ(call("plugin:tray|new", {{"options", {{"id", "status"}}}}).body,
              "a tray icon with id `status` already exists");
    ok("plugin:tray|remove_by_id", {{"id", "status"}});
    EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", "status"}}), nullptr);
    EXPECT_EQ(call("plugin:tray|set_title", {{"rid", made["rid"]}, {"title", "x"}}).status, 400);
}

} // namespace

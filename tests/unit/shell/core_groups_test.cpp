// Every core command that the permission table grants to the page, called through the page
// channel on the in-memory backend: each answers with valid arguments and refuses bad ones with
// the shell's text.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "core_command_cases.hpp"
#include "vonu/shell/access/built_in.hpp"
#include "vonu/shell/app.hpp"
#include "vonu/shell/headless/backend.hpp"

namespace {

using namespace vonu::shell;
using nlohmann::json;
using vonu::test::shell::granted_core_commands;

// The answer to one page call: the status and the body parsed as JSON; status stays 0 when no
// answer arrived in time.
struct Reply {
    int status = 0;
    json body;
};

// A drawn menu in short: texts in order, "-" for a separator, "[x]"/"[ ]" before a check item,
// a submenu's entries in braces and a disabled entry in parentheses.
std::string outline(const std::vector<MenuEntry>& entries) {
    std::string out;
    for (const auto& entry : entries) {
        // Separators have no text of their own, so they are drawn as "-"; every other kind starts
        // from its text, and the check mark, the braces and the parentheses wrap it in that order,
        // so a disabled checked item reads "([x] Wrap)".
        std::string text = entry->kind == MenuItem::Kind::separator ? "-" : entry->text;
        if (entry->kind == MenuItem::Kind::check) {
            text = (entry->checked ? "[x] " : "[ ] ") + text;
        }
        if (entry->kind == MenuItem::Kind::submenu) {
            // Recurses into the submenu, so "File" holding Open, a separator and an unchecked Wrap
            // becomes File{Open,-,[ ] Wrap}.
            text += "{" + outline(entry->items) + "}";
        }
        if (!entry->enabled) {
            text = "(" + text + ")";
        }
        // Commas go only between entries, so an empty list gives an empty string.
        out += (out.empty() ? "" : ",") + text;
    }
    return out;
}

// Each test gets a fresh app over the headless backend with two windows, main (the label the first
// config gets) and popout-second, the built-in access authority and a tray image; the tests then
// drive it through the same ipc scheme handler a page uses.
class ShellCoreGroups : public ::testing::Test {
protected:
    void SetUp() override {
        // The raw pointer is taken before ownership moves into build, so the tests can still read
        // and poke the headless state of the backend the app runs on.
        auto owned = std::make_unique<headless::HeadlessBackend>();
        m_backend = owned.get();
        AppContext context;
        context.config.identifier = "dev.vonu.test";
        context.config.windows = {WindowConfig{.title = "Main"},
                                  WindowConfig{.label = "popout-second", .title = "Second"}};
        context.access = access::make_access_authority();
        // 16 * 16 * 4 = 1024 bytes: four channel bytes for each pixel of a 16×16 picture, each
        // byte 200; being static, the bytes live for the whole run.
        static const std::vector<std::uint8_t> tray_pixels(16 * 16 * 4, 200);
        context.tray_image = Image{.width = 16, .height = 16, .rgba = tray_pixels};
        auto built = Builder().build(std::move(context), std::move(owned));
        // ASSERT in SetUp stops the test before m_app is used, with the builder's error text as
        // the message.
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
        // The key is read back out of the bridge script given to the backend: 11 is the length of
        // `var key = "`, so start lands on the key's first character and the substring runs up to
        // the next double quote.
        auto start = script.find("var key = \"") + 11;
        request.headers["vonu-invoke-key"] = script.substr(start, script.find('"', start) - start);
        const std::string body = args.dump();
        request.body.assign(body.begin(), body.end());
        // Some commands answer later, from a worker.
        auto answered = std::make_shared<std::promise<Reply>>();
        // The promise is shared with the callback, so it stays alive even if a worker answers
        // after this call has given up and returned.
        auto future = answered->get_future();
        m_backend->options().schemes.ipc(std::move(request), [answered](SchemeResponse response) {
            // Parsing with exceptions turned off makes a body that is not JSON a discarded value
            // instead of throwing on whichever thread answers.
            answered->set_value(
                Reply{response.status, json::parse(response.body.begin(), response.body.end(), nullptr, false)});
        });
        // A missing answer fails the test without hanging it: after 30 s the caller goes on with
        // status 0 and a null body.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << command << " got no answer within 30 s";
            return Reply{};
        }
        return future.get();
    }

    // A call that must succeed; its value.
    json ok(const std::string& command, const json& args) {
        // The body is returned even on a wrong status, so one failed command does not stop the
        // rest of a test.
        auto reply = call(command, args);
        EXPECT_EQ(reply.status, 200) << command << " " << args.dump() << " -> " << reply.body.dump();
        return reply.body;
    }

    headless::HeadlessBackend* m_backend = nullptr;
    std::optional<App> m_app;
    // The case table builds its resources (menus, items, images) through ok, so they exist in this
    // fixture's app; the lambda captures this and is only used while the fixture lives.
    vonu::test::shell::CoreCommandCases m_cases{
        [this](const std::string& command, const json& args) { return ok(command, args); }};
};

// Counts the granted commands per group first, so a command added to or dropped from the grants
// shows up as a count mismatch before any command is called.
TEST_F(ShellCoreGroups, EveryGrantedCommandAnswersAndRefusesBadArguments) {
    const auto commands = granted_core_commands();
    std::map<std::string, int> per_group;
    for (const auto& [group, command] : commands) {
        ++per_group[group];
    }
    // 89 commands in all: 7 + 5 + 22 + 8 + 1 + 11 + 5 + 30.
    EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 7},
                                                     {"image", 5},
                                                     {"menu", 22},
                                                     {"path", 8},
                                                     {"resources", 1},
                                                     {"tray", 11},
                                                     {"webview", 5},
                                                     {"window", 30}}));
    for (const auto& [group, command] : commands) {
        // Core commands are addressed as plugin:<group>|<command>, for example plugin:menu|append.
        const std::string key = "plugin:" + group + "|" + command;
        SCOPED_TRACE(key);
        ok(key, m_cases.valid_args(group, command));
        const json bad = vonu::test::shell::CoreCommandCases::bad_args(group, command);
        // A null bad case is skipped; for that command only the valid call is checked.
        if (bad.is_null()) {
            continue;
        }
        // Each refusal must be a 400 whose JSON string body starts with the shell's "invalid args
        // `" and names the full key, such as "for command `plugin:menu|append`".
        auto refused = call(key, bad);
        EXPECT_EQ(refused.status, 400) << refused.body.dump();
        ASSERT_TRUE(refused.body.is_string()) << refused.body.dump();
        EXPECT_TRUE(refused.body.get<std::string>().starts_with("invalid args `"))
            << refused.body.get<std::string>();
        EXPECT_NE(refused.body.get<std::string>().find("for command `" + key + "`"), std::string::npos)
            << refused.body.get<std::string>();
    }
}

// The headless screen is one 1920×1080 monitor at scale 1 whose work area is 40 pixels shorter;
// the main window is 800×600, and the test places the cursor at (30, 40).
TEST_F(ShellCoreGroups, WindowGettersAnswerInPhysicalPixelsWithMonitors) {
    m_backend->set_cursor_position({30, 40});
    const json monitor = {
        {"name", "headless-0"},
        {"size", {{"width", 1920}, {"height", 1080}}},
        {"position", {{"x", 0}, {"y", 0}}},
        {"scaleFactor", 1},
        {"workArea", {{"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1920}, {"height", 1040}}}}}};
    EXPECT_EQ(ok("plugin:window|available_monitors", json::object()), json::array({monitor}));
    EXPECT_EQ(ok("plugin:window|primary_monitor", json::object()), monitor);
    EXPECT_EQ(ok("plugin:window|current_monitor", json::object()), monitor);
    // x = 5000 lies past the monitor's 1920-pixel width, so no monitor holds the point and the
    // answer is null.
    EXPECT_EQ(ok("plugin:window|monitor_from_point", {{"x", 5000}, {"y", 0}}), nullptr);
    EXPECT_EQ(ok("plugin:window|cursor_position", json::object()), (json{{"x", 30}, {"y", 40}}));
    EXPECT_EQ(ok("plugin:window|outer_size", json::object()), (json{{"width", 800}, {"height", 600}}));
    EXPECT_EQ(ok("plugin:window|scale_factor", json::object()), 1);
    // The headless window reports no theme, which arrives as JSON null.
    EXPECT_EQ(ok("plugin:window|theme", json::object()), nullptr);
    EXPECT_EQ(ok("plugin:window|is_resizable", json::object()), true);
    EXPECT_EQ(ok("plugin:window|is_maximized", json::object()), false);
    // Without a label the toggle acts on main, the window the request came from; the second call
    // names main and toggles it back to not maximized.
    ok("plugin:window|internal_toggle_maximize", json::object());
    EXPECT_EQ(ok("plugin:window|is_maximized", json::object()), true);
    ok("plugin:window|internal_toggle_maximize", {{"label", "main"}});
    EXPECT_EQ(ok("plugin:window|is_maximized", json::object()), false);
    // An unknown label is refused with the shell's text as the body.
    EXPECT_EQ(call("plugin:window|is_minimized", {{"label", "nowhere"}}).body, "window not found: nowhere");
}

// Opens a window from the page and checks that its options reach the backend, that labels stay
// unique and well formed, and that devtools toggle per window.
TEST_F(ShellCoreGroups, WebviewsFollowWindowsAndNewWindowsKeepTheLabelRules) {
    EXPECT_EQ(ok("plugin:webview|get_all_webviews", json::object()),
              json::parse(R"([{"label":"main","windowLabel":"main"},
                              {"label":"popout-second","windowLabel":"popout-second"}])"));
    ok("plugin:webview|create_webview_window",
       {{"options",
         {{"label", "popout-x"}, {"title", "X"}, {"width", 320}, {"height", 240}, {"visible", false}}}});
    // The window exists as soon as the call returns; its config carries the page's title and
    // width, and it stays hidden because visible was false.
    auto* made = m_backend->window("popout-x");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->request.config.title, "X");
    EXPECT_EQ(made->request.config.width, 320);
    EXPECT_FALSE(made->visible);
    EXPECT_EQ(ok("plugin:webview|webview_size", {{"label", "popout-x"}}),
              (json{{"width", 320}, {"height", 240}}));
    // A second window labelled popout-x is refused, and a label with a space breaks the
    // allowed-character rule.
    EXPECT_EQ(call("plugin:webview|create_webview_window", {{"options", {{"label", "popout-x"}}}}).body,
              "a window with label `popout-x` already exists");
    EXPECT_EQ(call("plugin:webview|create_webview_window", {{"options", {{"label", "bad label"}}}}).body,
              "Window label must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    // A file URL for a new window is refused with 400; only the status is checked.
    EXPECT_EQ(
        call("plugin:webview|create_webview_window", {{"options", {{"label", "f"}, {"url", "file:///etc"}}}})
            .status,
        400);
    // Each toggle flips devtools on its target: two calls on main leave it closed, and naming
    // popout-x opens only that window.
    ok("plugin:webview|internal_toggle_devtools", json::object());
    EXPECT_TRUE(m_backend->window("main")->devtools_open);
    ok("plugin:webview|internal_toggle_devtools", json::object());
    EXPECT_FALSE(m_backend->window("main")->devtools_open);
    ok("plugin:webview|internal_toggle_devtools", {{"label", "popout-x"}});
    EXPECT_TRUE(m_backend->window("popout-x")->devtools_open);
    EXPECT_FALSE(m_backend->window("main")->devtools_open);
}

TEST_F(ShellCoreGroups, MenusAreBuiltChangedAndPoppedUpFromThePage) {
    // The case-table menu starts with one entry, drawn as "First" in the outlines below.
    const auto menu_rid = m_cases.menu();
    const auto check = m_cases.menu_item("Check", {{"id", "c"}, {"text", "Check"}});
    const auto separator = m_cases.menu_item("Predefined", {{"item", "Separator"}});
    ok("plugin:menu|append", {{"rid", menu_rid}, {"items", {check, separator}}});
    ok("plugin:menu|prepend",
       {{"rid", menu_rid}, {"items", m_cases.menu_item("MenuItem", {{"id", "zero"}})}});
    // After prepend and append the order is zero, First, Check, separator, so the check item sits
    // at index 2; items answer with rid, id and kind for each entry.
    auto items = ok("plugin:menu|items", {{"rid", menu_rid}});
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0]["id"], "zero");
    EXPECT_EQ(items[2], (json{{"rid", check}, {"id", "c"}, {"kind", "Check"}}));
    EXPECT_EQ(ok("plugin:menu|get", {{"rid", menu_rid}, {"id", "c"}})["rid"], check);
    // remove_at answers with the removed item: position 0 is zero, leaving First, Check,
    // separator; position 9 is past the end and answers null.
    EXPECT_EQ(ok("plugin:menu|remove_at", {{"rid", menu_rid}, {"position", 0}})["id"], "zero");
    EXPECT_EQ(ok("plugin:menu|remove_at", {{"rid", menu_rid}, {"position", 9}}), nullptr);
    ok("plugin:menu|set_checked", {{"rid", check}, {"checked", true}});
    EXPECT_EQ(ok("plugin:menu|is_checked", {{"rid", check}}), true);
    // Asking a menu for a checked state, putting a menu into a menu and putting a submenu into
    // itself are all refused with the shell's text rather than ignored.
    EXPECT_EQ(call("plugin:menu|is_checked", {{"rid", menu_rid}}).body,
              "only check items have a checked state");
    EXPECT_EQ(call("plugin:menu|append", {{"rid", menu_rid}, {"items", {menu_rid}}}).body,
              "a menu cannot be an item of another menu; use a submenu");
    auto submenu = m_cases.menu_item("Submenu", {{"text", "More"}});
    ok("plugin:menu|append", {{"rid", menu_rid}, {"items", {submenu}}});
    EXPECT_EQ(call("plugin:menu|append", {{"rid", submenu}, {"items", {submenu}}}).body,
              "a menu item cannot be placed inside itself");
    // An accelerator that does not parse, such as Ctrl+Nope+, gives 400.
    EXPECT_EQ(call("plugin:menu|set_accelerator", {{"rid", check}, {"accelerator", "Ctrl+Nope+"}}).status,
              400);

    // The popup reaches the backend with First, the now-checked Check, the separator and the empty
    // More submenu.
    ok("plugin:menu|popup", {{"rid", menu_rid}});
    ASSERT_TRUE(m_backend->popped_up_menu());
    ASSERT_EQ(m_backend->popped_up_menu()->entries.size(), 4u);
    EXPECT_EQ(m_backend->popped_up_menu()->entries[1]->kind, MenuItem::Kind::check);
    EXPECT_EQ(m_backend->popped_up_menu()->entries[2]->kind, MenuItem::Kind::separator);
    EXPECT_EQ(m_backend->popped_up_menu()->entries[3]->kind, MenuItem::Kind::submenu);
    EXPECT_EQ(outline(m_backend->popped_up_menu()->entries), "First,[x] Check,-,More{}");

    // set_as_window_menu answers with the menu it replaced: null the first time, then menu_rid
    // once other takes its place.
    EXPECT_EQ(ok("plugin:menu|set_as_window_menu", {{"rid", menu_rid}}), nullptr);
    const auto other = m_cases.menu();
    EXPECT_EQ(ok("plugin:menu|set_as_window_menu", {{"rid", other}})["rid"], menu_rid);
    // Closing the check item's resource frees its rid; later calls name it as a resource id that
    // does not exist.
    ok("plugin:resources|close", {{"rid", check}});
    EXPECT_EQ(call("plugin:menu|is_checked", {{"rid", check}}).body,
              "resource id " + std::to_string(check) + " does not exist");
}

// A menu "File" > ["Open", separator, check "Wrap"] and "Help" as the page builds it; the rids
// by item id.
std::map<std::string, std::uint64_t> nested_menu(vonu::test::shell::CoreCommandCases& cases) {
    // Items are made leaves first because the submenu and the top menu take the rids of existing
    // items; the separator's rid is not kept.
    std::map<std::string, std::uint64_t> rids;
    rids["open"] =
        cases.menu_item("MenuItem", {{"id", "open"}, {"text", "Open"}, {"accelerator", "CmdOrCtrl+O"}});
    rids["wrap"] = cases.menu_item("Check", {{"id", "wrap"}, {"text", "Wrap"}});
    rids["file"] = cases.menu_item(
        "Submenu",
        {{"id", "file"},
         {"text", "File"},
         {"items", {rids["open"], cases.menu_item("Predefined", {{"item", "Separator"}}), rids["wrap"]}}});
    rids["help"] = cases.menu_item("MenuItem", {{"id", "help"}, {"text", "Help"}});
    // The top-level menu is itself made through menu_item, with the kind Menu.
    rids["menu"] = cases.menu_item("Menu", {{"items", {rids["file"], rids["help"]}}});
    return rids;
}

// A window menu becomes main's menu bar and follows later edits anywhere in its tree; an app menu
// fills every window without its own, including windows made later.
TEST_F(ShellCoreGroups, WindowAndAppMenusAreDrawnAsMenuBarsThatFollowTheirMenus) {
    std::vector<json> events;
    m_app->handle().listen("menu-event", [&](const json& payload) { events.push_back(payload); });
    auto rids = nested_menu(m_cases);
    // No window has a bar until a menu is set, and popout-second stays without one because the
    // window menu is set only for main, the calling window.
    EXPECT_EQ(m_backend->menu_bar("main"), nullptr);
    EXPECT_EQ(ok("plugin:menu|set_as_window_menu", {{"rid", rids["menu"]}}), nullptr);
    ASSERT_NE(m_backend->menu_bar("main"), nullptr);
    EXPECT_EQ(outline(m_backend->menu_bar("main")->entries), "File{Open,-,[ ] Wrap},Help");
    EXPECT_EQ(m_backend->menu_bar("main")->entries[0]->items[0]->accelerator_text, "CmdOrCtrl+O");
    EXPECT_EQ(m_backend->menu_bar("popout-second"), nullptr);

    // Changes to any part of the tree show in the bar.
    const std::pair<std::string, json> changes[] = {
        {"plugin:menu|set_text", {{"rid", rids["open"]}, {"text", "Open\u2026"}}},
        {"plugin:menu|set_enabled", {{"rid", rids["help"]}, {"enabled", false}}},
        {"plugin:menu|set_checked", {{"rid", rids["wrap"]}, {"checked", true}}},
        {"plugin:menu|append",
         {{"rid", rids["file"]}, {"items", {m_cases.menu_item("MenuItem", {{"text", "Quit"}})}}}},
        {"plugin:menu|remove_at", {{"rid", rids["file"]}, {"position", 1}}},
    };
    // Applied in order: Open gets an ellipsis, Help is disabled and drawn in parentheses, Wrap is
    // checked, Quit is appended to File, then position 1 of File (the separator) is removed,
    // leaving Open…, Wrap, Quit.
    for (const auto& [command, args] : changes) {
        ok(command, args);
    }
    EXPECT_EQ(outline(m_backend->menu_bar("main")->entries), "File{Open\u2026,[x] Wrap,Quit},(Help)");

    // The user's choice reaches the pages and flips the check item it names.
    m_backend->choose_menu_bar_item("main", "wrap");
    m_backend->run_pending();
    EXPECT_EQ(events, (std::vector<json>{"wrap"}));
    EXPECT_EQ(ok("plugin:menu|is_checked", {{"rid", rids["wrap"]}}), false);
    EXPECT_EQ(outline(m_backend->menu_bar("main")->entries), "File{Open\u2026,[ ] Wrap,Quit},(Help)");

    // The app menu is the bar of every window without its own, windows made later too.
    ok("plugin:menu|set_as_app_menu", {{"rid", m_cases.menu()}});
    EXPECT_EQ(outline(m_backend->menu_bar("popout-second")->entries), "First");
    EXPECT_EQ(outline(m_backend->menu_bar("main")->entries), "File{Open\u2026,[ ] Wrap,Quit},(Help)");
    ok("plugin:webview|create_webview_window", {{"options", {{"label", "popout-later"}}}});
    ASSERT_NE(m_backend->menu_bar("popout-later"), nullptr);
    EXPECT_EQ(outline(m_backend->menu_bar("popout-later")->entries), "First");
    // The test expects this choice to reach listeners as "first" with no further run_pending.
    m_backend->choose_menu_bar_item("popout-later", "first");
    EXPECT_EQ(events, (std::vector<json>{"wrap", "first"}));
}

// Tray menus follow their menu tree like window bars, and a choice made from the tray flips its
// check item; the temp dir setter takes only absolute paths, and null clears it.
TEST_F(ShellCoreGroups, TraySettersReachTheIcon) {
    std::vector<json> events;
    m_app->handle().listen("menu-event", [&](const json& payload) { events.push_back(payload); });
    const auto made = ok("plugin:tray|new", {{"options", {{"id", "status"}}}});
    // tray refers to the headless record for the id status, so each check below sees what the
    // setters did.
    auto& tray = m_backend->trays()["status"];
    EXPECT_TRUE(tray.options.menu.entries.empty());
    auto rids = nested_menu(m_cases);
    ok("plugin:tray|set_menu", {{"rid", made["rid"]}, {"menu", rids["menu"]}});
    EXPECT_EQ(outline(tray.options.menu.entries), "File{Open,-,[ ] Wrap},Help");
    ok("plugin:menu|set_text", {{"rid", rids["help"]}, {"text", "About"}});
    EXPECT_EQ(outline(tray.options.menu.entries), "File{Open,-,[ ] Wrap},About");
    // Wrap was unchecked, so this tray event turns it checked, and the id reaches menu-event
    // listeners after run_pending.
    tray.events.menu_event("wrap");
    m_backend->run_pending();
    EXPECT_EQ(events, (std::vector<json>{"wrap"}));
    EXPECT_EQ(ok("plugin:menu|is_checked", {{"rid", rids["wrap"]}}), true);
    EXPECT_EQ(outline(tray.options.menu.entries), "File{Open,-,[x] Wrap},About");
    // A null menu takes the menu off the tray and leaves no entries.
    ok("plugin:tray|set_menu", {{"rid", made["rid"]}, {"menu", nullptr}});
    EXPECT_TRUE(tray.options.menu.entries.empty());

    ok("plugin:tray|set_temp_dir_path", {{"rid", made["rid"]}, {"path", "/var/tmp/vonu-icons"}});
    EXPECT_EQ(tray.temp_dir_path, "/var/tmp/vonu-icons");
    // A relative path is refused with 400 and the previous path stays; null then clears it to an
    // empty string.
    EXPECT_EQ(call("plugin:tray|set_temp_dir_path", {{"rid", made["rid"]}, {"path", "icons"}}).status, 400);
    EXPECT_EQ(tray.temp_dir_path, "/var/tmp/vonu-icons");
    ok("plugin:tray|set_temp_dir_path", {{"rid", made["rid"]}, {"path", nullptr}});
    EXPECT_EQ(tray.temp_dir_path, "");
    ok("plugin:tray|set_icon_as_template", {{"rid", made["rid"]}, {"asTemplate", true}});
    ok("plugin:tray|set_show_menu_on_left_click", {{"rid", made["rid"]}, {"onLeft", false}});
    EXPECT_TRUE(tray.options.icon_as_template);
    EXPECT_FALSE(tray.options.show_menu_on_left_click);
}

// A tray icon is made with an id, found by it, changed through its rid and removed by id, after
// which the rid no longer answers.
TEST_F(ShellCoreGroups, TrayIconsAreMadeFoundAndRemovedById) {
    const auto made =
        ok("plugin:tray|new", {{"options", {{"id", "status"}, {"title", "Vonu"}, {"menu", m_cases.menu()}}}});
    ASSERT_TRUE(m_backend->trays().contains("status"));
    EXPECT_EQ(m_backend->trays()["status"].options.title, "Vonu");
    EXPECT_EQ(m_backend->trays()["status"].options.menu.entries.size(), 1u);
    // new answers with the id and a rid, and get_by_id gives back that same rid.
    EXPECT_EQ(made["id"], "status");
    EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", "status"}}), made["rid"]);
    EXPECT_EQ(call("plugin:tray|new", {{"options", {{"id", "status"}}}}).body,
              "a tray icon with id `status` already exists");
    ok("plugin:tray|set_title", {{"rid", made["rid"]}, {"title", "Busy"}});
    EXPECT_EQ(m_backend->trays()["status"].options.title, "Busy");
    // The tooltip is its own: it changes the icon's tooltip and leaves the title as it is.
    ok("plugin:tray|set_tooltip", {{"rid", made["rid"]}, {"tooltip", "Working"}});
    EXPECT_EQ(m_backend->trays()["status"].options.tooltip, "Working");
    EXPECT_EQ(m_backend->trays()["status"].options.title, "Busy");
    // The case-table image reaches the tray as the four bytes 1, 2, 3, 4.
    ok("plugin:tray|set_icon", {{"rid", made["rid"]}, {"icon", m_cases.image()}});
    EXPECT_EQ(m_backend->trays()["status"].icon, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    ok("plugin:tray|set_visible", {{"rid", made["rid"]}, {"visible", false}});
    EXPECT_FALSE(m_backend->trays()["status"].visible);
    ok("plugin:tray|set_visible", {{"rid", made["rid"]}, {"visible", true}});
    // After removal the backend icon is not visible, get_by_id answers null and a setter through
    // the old rid gets 400.
    ok("plugin:tray|remove_by_id", {{"id", "status"}});
    EXPECT_FALSE(m_backend->trays()["status"].visible);
    EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", "status"}}), nullptr);
    EXPECT_EQ(call("plugin:tray|set_title", {{"rid", made["rid"]}, {"title", "x"}}).status, 400);
}

} // namespace

namespace {

// Image files the page names: only regular files up to the size limit are read, and each refusal
// says why (a device or a pipe must neither hang the shell nor fill its memory).
TEST_F(ShellCoreGroups, ImagesFromPathsAreRegularFilesOfBoundedSize) {
    namespace fs = std::filesystem;
    // A folder per process id keeps concurrent runs from sharing files.
    const fs::path dir = fs::temp_directory_path() / ("vonu-image-" + std::to_string(::getpid()));
    fs::create_directories(dir / "folder");
    {
        // The streams close at the end of this block, so every byte is on disk before the shell
        // reads; text.png holds plain text, and huge.png starts empty.
        std::ofstream png(dir / "tiny.png", std::ios::binary);
        for (int byte : vonu::test::shell::tiny_png) {
            png.put(static_cast<char>(byte));
        }
        std::ofstream(dir / "text.png") << "not an image";
        std::ofstream huge(dir / "huge.png");
    }
    // A named pipe: opening it to read with no writer blocks, so the shell has to refuse it by
    // file type.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // Sparse: 33 MiB on paper, nothing on disk.
    fs::resize_file(dir / "huge.png", std::uintmax_t{33} << 20);
    // 33 << 20 is 34,603,008 bytes, one MiB past the 32 MiB limit of 33,554,432 bytes, so the size
    // check must refuse it.
    struct Case {
        std::string path;
        std::string error;
    };
    const auto in = [&](const char* name) { return (dir / name).string(); };
    // Refusals are matched by prefix: missing.png ends in the system's error text and text.png in
    // whatever the PNG decoder reports.
    const std::vector<Case> cases = {
        {"/dev/zero", "cannot read the image file /dev/zero: it is not a regular file"},
        {in("pipe"), "cannot read the image file " + in("pipe") + ": it is not a regular file"},
        {in("folder"), "cannot read the image file " + in("folder") + ": it is a folder"},
        {in("huge.png"), "cannot read the image file " + in("huge.png") + ": it is larger than 32 MiB"},
        {in("missing.png"), "cannot read the image file " + in("missing.png") + ": No such file or directory"},
        {in("text.png"), "the image is not a PNG image: "},
    };
    for (const auto& [path, error] : cases) {
        const auto reply = call("plugin:image|from_path", {{"path", path}});
        EXPECT_EQ(reply.status, 400) << path;
        ASSERT_TRUE(reply.body.is_string()) << path << " -> " << reply.body.dump();
        EXPECT_TRUE(reply.body.get<std::string>().starts_with(error)) << path << " -> " << reply.body.dump();
    }
    // The one-pixel PNG becomes an image resource whose size answers 1×1.
    const auto rid = ok("plugin:image|from_path", {{"path", in("tiny.png")}});
    EXPECT_EQ(ok("plugin:image|size", {{"rid", rid}}), (json{{"width", 1}, {"height", 1}}));
    // Removes the folder, the pipe and the sparse file together.
    fs::remove_all(dir);
}

} // namespace

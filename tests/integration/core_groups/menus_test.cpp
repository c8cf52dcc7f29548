// Menus that the page builds, as the user meets them on real GTK windows and a real tray icon:
// the window's menu bar, the tray menu exported over D-Bus, and the page inspector's toggle.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <regex>

#include "support/real_app.hpp"
#include "support/widgets.hpp"
#include "support/tray_host.hpp"

namespace {

using namespace vonu::test;
using nlohmann::json;
using vonu::shell::AppHandle;

json ok(AppHandle app, const std::string& command, const std::string& args = "{}") {
    auto outcome = page_call(app, "main", command, args);
    EXPECT_TRUE(outcome.is_object() && outcome.contains("ok")) << command << " -> " << outcome.dump();
    return outcome.is_object() && outcome.contains("ok") ? outcome["ok"] : json();
}

GtkWidget* toplevel_titled(const std::string& title) {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* it = toplevels; it != nullptr; it = it->next) {
        const gchar* text = gtk_window_get_title(GTK_WINDOW(it->data));
        if (text != nullptr && title == text && gtk_widget_get_visible(GTK_WIDGET(it->data)) != FALSE) {
            found = GTK_WIDGET(it->data);
        }
    }
    g_list_free(toplevels);
    return found;
}

GtkWidget* find_menu_bar(GtkWidget* widget) {
    if (GTK_IS_MENU_BAR(widget)) {
        return widget;
    }
    GtkWidget* found = nullptr;
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* it = children; it != nullptr && found == nullptr; it = it->next) {
            found = find_menu_bar(GTK_WIDGET(it->data));
        }
        g_list_free(children);
    }
    return found;
}

// The drawn menu in short: texts in order, "-" for a separator, "[x]"/"[ ]" before a check
// item, a submenu's items in braces, a disabled item in parentheses.
std::string outline(GtkWidget* shell) {
    std::string out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* it = children; it != nullptr; it = it->next) {
        auto* item = GTK_WIDGET(it->data);
        std::string text = "-";
        if (!GTK_IS_SEPARATOR_MENU_ITEM(item)) {
            const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
            text = label != nullptr ? label : "";
        }
        if (GTK_IS_CHECK_MENU_ITEM(item)) {
            text =
                (gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) != FALSE ? "[x] " : "[ ] ") + text;
        }
        if (GtkWidget* submenu =
                GTK_IS_MENU_ITEM(item) ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)) : nullptr) {
            text += "{" + outline(submenu) + "}";
        }
        if (gtk_widget_get_sensitive(item) == FALSE) {
            text = "(" + text + ")";
        }
        out += (out.empty() ? "" : ",") + text;
    }
    g_list_free(children);
    return out;
}

// What the menu bar of the window with this title shows; "<none>" without a bar.
std::string drawn_bar(AppHandle app, const std::string& title) {
    return on_main<std::string>(app, [title]() -> std::string {
        GtkWidget* window = toplevel_titled(title);
        GtkWidget* bar = window != nullptr ? find_menu_bar(window) : nullptr;
        return bar != nullptr ? outline(bar) : "<none>";
    });
}

GtkWidget* item_labelled(GtkWidget* shell, const std::string& text) {
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* it = children; it != nullptr && found == nullptr; it = it->next) {
        if (GTK_IS_MENU_ITEM(it->data) && !GTK_IS_SEPARATOR_MENU_ITEM(it->data)) {
            const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(it->data));
            if (label != nullptr && text == label) {
                found = GTK_WIDGET(it->data);
            }
        }
    }
    g_list_free(children);
    return found;
}

// The item at `path` in the menu bar of the window with this title; null while there is none.
GtkWidget* bar_item(const std::string& title, const std::vector<std::string>& path) {
    GtkWidget* window = toplevel_titled(title);
    GtkWidget* shell = window != nullptr ? find_menu_bar(window) : nullptr;
    GtkWidget* item = nullptr;
    for (const auto& text : path) {
        if (shell == nullptr || (item = item_labelled(shell, text)) == nullptr) {
            return nullptr;
        }
        shell = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item));
    }
    return item;
}

// The user clicks an item of a window's menu bar, opening the submenus on the way: each item is
// clicked once it is drawn, placed and (inside a popped-up menu) under the pointer.
bool click_bar_item(AppHandle app, const std::string& title, const std::vector<std::string>& path) {
    std::string what;
    for (std::size_t depth = 1; depth <= path.size(); ++depth) {
        const std::vector<std::string> part(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth));
        what += (what.empty() ? "the menu item " : " > ") + part.back();
        const auto point = wait_until_placed(app, what, [title, part] { return bar_item(title, part); });
        if (!point) {
            return false;
        }
        auto under_pointer = [title, part] {
            GtkWidget* item = bar_item(title, part);
            GtkWidget* shell = item != nullptr ? gtk_widget_get_parent(item) : nullptr;
            return shell == nullptr || !GTK_IS_MENU(shell) ||
                   gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(shell)) == item;
        };
        if (!click_at(app, what, *point, under_pointer)) {
            return false;
        }
    }
    return true;
}

// The page in "main" records the payloads of an event in window.__events, from now on.
void record_events(AppHandle app, const std::string& event) {
    EXPECT_TRUE(record_in_page(app, "main", event, "__events"));
}

std::string recorded_events(AppHandle app) {
    return eval(app, "main", "JSON.stringify(window.__events)");
}

// Builds the menu "File" > ["Open", separator, check "Wrap"], "Help" from the page; the rids by id.
std::map<std::string, json> nested_menu(AppHandle app) {
    std::map<std::string, json> rids;
    auto item = [&](const std::string& kind, const std::string& options) {
        return ok(app, "plugin:menu|new", "{kind: '" + kind + "', options: " + options + "}")["rid"];
    };
    rids["open"] = item("MenuItem", "{id: 'open', text: 'Open', accelerator: 'CmdOrCtrl+O'}");
    rids["wrap"] = item("Check", "{id: 'wrap', text: 'Wrap'}");
    const auto separator = item("Predefined", "{item: 'Separator'}");
    rids["file"] = item("Submenu", "{id: 'file', text: 'File', items: [" + rids["open"].dump() + ", " +
                                       separator.dump() + ", " + rids["wrap"].dump() + "]}");
    rids["help"] = item("MenuItem", "{id: 'help', text: 'Help'}");
    rids["menu"] = item("Menu", "{items: [" + rids["file"].dump() + ", " + rids["help"].dump() + "]}");
    return rids;
}

class CoreMenusIntegration : public ::testing::Test {};

TEST_F(CoreMenusIntegration, WindowMenuIsDrawnFollowsChangesAndReachesThePage) {
    run_real_app([](AppHandle app) {
        record_events(app, "menu-event");
        EXPECT_EQ(drawn_bar(app, "Vonu (dev)"), "<none>");
        auto rids = nested_menu(app);
        EXPECT_EQ(ok(app, "plugin:menu|set_as_window_menu", "{rid: " + rids["menu"].dump() + "}"), nullptr);
        EXPECT_EQ(drawn_bar(app, "Vonu (dev)"), "File{Open,-,[ ] Wrap},Help");

        // A real click on File, then on Open.
        ASSERT_TRUE(click_bar_item(app, "Vonu (dev)", {"File", "Open"}));
        EXPECT_TRUE(eventually([&] { return recorded_events(app) == R"("[\"open\"]")"; }))
            << recorded_events(app);

        // Changes to the attached menu, deep in it too, show in the bar.
        ok(app, "plugin:menu|set_text", "{rid: " + rids["help"].dump() + ", text: 'About'}");
        ok(app, "plugin:menu|set_enabled", "{rid: " + rids["open"].dump() + ", enabled: false}");
        ok(app, "plugin:menu|set_checked", "{rid: " + rids["wrap"].dump() + ", checked: true}");
        ok(app, "plugin:menu|remove_at", "{rid: " + rids["file"].dump() + ", position: 1}");
        const auto quit =
            ok(app, "plugin:menu|new", "{kind: 'MenuItem', options: {id: 'quit', text: 'Quit'}}");
        ok(app, "plugin:menu|insert",
           "{rid: " + rids["menu"].dump() + ", items: [" + quit["rid"].dump() + "], position: 1}");
        EXPECT_EQ(drawn_bar(app, "Vonu (dev)"), "File{(Open),[x] Wrap},Quit,About");

        // Clicking the check item flips it on screen and in the page's menu.
        ASSERT_TRUE(click_bar_item(app, "Vonu (dev)", {"File", "Wrap"}));
        EXPECT_TRUE(eventually([&] { return recorded_events(app) == R"("[\"open\",\"wrap\"]")"; }))
            << recorded_events(app);
        EXPECT_EQ(ok(app, "plugin:menu|is_checked", "{rid: " + rids["wrap"].dump() + "}"), false);
        EXPECT_TRUE(eventually([&] {
            return drawn_bar(app, "Vonu (dev)") == "File{(Open),[ ] Wrap},Quit,About";
        })) << drawn_bar(app, "Vonu (dev)");
    });
}

TEST_F(CoreMenusIntegration, AppMenuIsTheBarOfWindowsWithoutTheirOwn) {
    run_real_app([](AppHandle app) {
        auto rids = nested_menu(app);
        const auto own =
            ok(app, "plugin:menu|new",
               "{kind: 'Menu', options: {items: [" +
                   ok(app, "plugin:menu|new", "{kind: 'MenuItem', options: {text: 'Mine'}}")["rid"].dump() +
                   "]}}");
        ok(app, "plugin:menu|set_as_window_menu", "{rid: " + own["rid"].dump() + "}");
        ok(app, "plugin:menu|set_as_app_menu", "{rid: " + rids["menu"].dump() + "}");
        EXPECT_EQ(drawn_bar(app, "Vonu (dev)"), "Mine");
        ok(app, "plugin:webview|create_webview_window",
           "{options: {label: 'popout-menus', url: 'index.html', title: 'Menus', width: 320, height: 240}}");
        EXPECT_TRUE(eventually([&] { return drawn_bar(app, "Menus") == "File{Open,-,[ ] Wrap},Help"; }))
            << drawn_bar(app, "Menus");
        ok(app, "plugin:menu|set_text", "{rid: " + rids["help"].dump() + ", text: 'About'}");
        EXPECT_EQ(drawn_bar(app, "Menus"), "File{Open,-,[ ] Wrap},About");
    });
}

TEST_F(CoreMenusIntegration, TrayMenuSetFromThePageIsNestedOverDBusAndReachesThePage) {
    TrayWatcher watcher;
    run_real_app([](AppHandle app) {
        TrayHost host;
        record_events(app, "menu-event");
        const auto tray = ok(app, "plugin:tray|new", "{options: {id: 'page-tray', tooltip: 'Page'}}");
        auto rids = nested_menu(app);
        EXPECT_EQ(ok(app, "plugin:tray|set_menu",
                     "{rid: " + tray["rid"].dump() + ", menu: " + rids["menu"].dump() + "}"),
                  nullptr);
        std::string layout;
        std::optional<std::string> menu;
        // "File" opens a submenu whose first item is "Open"; "Wrap" is a check item.
        const std::regex nested(
            R"(\(\d+, \{[^}]*'label': <'File'>[^}]*\}, \[<\(\d+, \{[^}]*'label': <'Open'>)");
        ASSERT_TRUE(eventually([&] {
            menu = host.menu_call(host.item_with_id("page-tray"));
            layout = menu ? command_output(*menu + "com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'") : "";
            return std::regex_search(layout, nested);
        })) << layout;
        std::smatch file;
        ASSERT_TRUE(std::regex_search(layout, file, std::regex(R"(\{[^}]*'label': <'File'>[^}]*\})")));
        EXPECT_NE(file.str().find("'children-display': <'submenu'>"), std::string::npos) << file.str();
        std::smatch wrap;
        ASSERT_TRUE(
            std::regex_search(layout, wrap, std::regex(R"(\((\d+), \{[^}]*'label': <'Wrap'>[^}]*\})")));
        EXPECT_NE(wrap.str().find("'toggle-type': <'checkmark'>"), std::string::npos) << wrap.str();
        EXPECT_NE(wrap.str().find("'toggle-state': <0>"), std::string::npos) << wrap.str();

        ASSERT_EQ(std::system((*menu + "com.canonical.dbusmenu.Event -- " + wrap[1].str() +
                               " clicked '<0>' 0 >/dev/null")
                                  .c_str()),
                  0);
        EXPECT_TRUE(eventually([&] { return recorded_events(app) == R"("[\"wrap\"]")"; }))
            << recorded_events(app);
        EXPECT_EQ(ok(app, "plugin:menu|is_checked", "{rid: " + rids["wrap"].dump() + "}"), true);
        // The page's later change reaches the exported menu.
        ok(app, "plugin:menu|set_text", "{rid: " + rids["help"].dump() + ", text: 'About'}");
        EXPECT_TRUE(eventually([&] {
            return command_output(*menu + "com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'").find("'About'") !=
                   std::string::npos;
        }));
    });
}

// Web views on screen, counted in every window: an open inspector is one more, attached to its
// page (an internal child of the page's view) or in a window of its own.
struct WebViewCount {
    GType type;
    int count = 0;
};

void count_web_views(GtkWidget* widget, gpointer data) {
    auto* counted = static_cast<WebViewCount*>(data);
    if (gtk_widget_get_mapped(widget) != FALSE && g_type_is_a(G_OBJECT_TYPE(widget), counted->type)) {
        ++counted->count;
    }
    if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(GTK_CONTAINER(widget), count_web_views, data);
    }
}

int web_views_on_screen(AppHandle app) {
    return on_main<int>(app, [] {
        WebViewCount counted{.type = g_type_from_name("WebKitWebViewBase")};
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* it = toplevels; it != nullptr; it = it->next) {
            count_web_views(GTK_WIDGET(it->data), &counted);
        }
        g_list_free(toplevels);
        return counted.count;
    });
}

TEST_F(CoreMenusIntegration, DevtoolsToggleOpensAndClosesTheInspector) {
    run_real_app([](AppHandle app) {
        // The setup opens the inspector of "main" at start: the page and the inspector's own.
        ASSERT_TRUE(eventually([&] { return web_views_on_screen(app) == 2; })) << web_views_on_screen(app);
        for (const int expected : {1, 2, 1}) {
            EXPECT_EQ(ok(app, "plugin:webview|internal_toggle_devtools"), nullptr);
            EXPECT_TRUE(eventually([&] { return web_views_on_screen(app) == expected; }))
                << expected << " " << web_views_on_screen(app);
        }
    });
}

} // namespace

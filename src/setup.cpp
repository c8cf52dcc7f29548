/*
 * Sets up the running application once at start: the tray, the deep-link listener when it is built
 * in, the hot key, a background update check and the main page's inspector. handle_menu_event
 * routes the tray menu's items by id and forwards unknown ids to the pages as a tray-click event.
 * A left click on the tray icon shows the main window. Each step's failure is dropped, so
 * setup_app always succeeds.
 */
#include "setup.hpp"

#include "popout.hpp"
#include "shortcuts.hpp"
#include "vonu/shell/plugins/plugins.hpp"

#include "updater.hpp"
#ifdef VONU_HAVE_DEEP_LINKS
#include "deep_links.hpp"
#endif

namespace vonu::app {

void show_main_window(shell::AppHandle app) {
    auto main = app.get_window("main");
    if (!main) {
        return;
    }
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
}

shell::Result<shell::Menu> make_tray_menu() {
    auto open = shell::make_menu_item("open-home", "Open Vonu", std::nullopt);
    auto chat = shell::make_menu_item("new-chat", "New chat", "CmdOrCtrl+Shift+A");
    auto settings = shell::make_menu_item("settings", "Settings\u2026", std::nullopt);
    auto quit = shell::make_menu_item("quit", "Quit Vonu", "CmdOrCtrl+Q");
    // The first item that failed decides the error; the separator is made only after all four
    // items succeed.
    for (const auto* item : {&open, &chat, &settings, &quit}) {
        if (!*item) {
            return std::unexpected(item->error());
        }
    }
    // One separator item, placed twice.
    auto separator = shell::make_separator();
    return shell::Menu{.entries = {*open, *chat, separator, *settings, separator, *quit}};
}

void handle_menu_event(shell::AppHandle app, const std::string& id) {
    if (id == "open-home") {
        show_main_window(app);
    } else if (id == "new-chat") {
        (void)toggle_popout(app, std::nullopt);
    } else if (id == "settings") {
        // The main window is raised first, and its page is then told through tray-click with the
        // id settings.
        show_main_window(app);
        (void)app.emit("tray-click", "settings");
    } else if (id == "quit") {
        // Exit status 0; run passes the status to std::exit unless it is the restart code.
        app.exit(0);
    } else {
        (void)app.emit("tray-click", id);
    }
}

void handle_tray_icon_event(shell::AppHandle app, const shell::TrayIconEvent& event) {
    if (event.kind == shell::TrayIconEvent::Kind::click && event.button == shell::MouseButton::left) {
        show_main_window(app);
    }
}

namespace {

shell::Result<> build_tray(shell::AppHandle app) {
    auto menu = make_tray_menu();
    if (!menu) {
        return std::unexpected(menu.error());
    }
    // Without a tray section in the config, the tooltip and title stay unset, the icon is not a
    // template, and the menu opens on a left click.
    const auto& tray = app.context().config.tray;
    shell::TrayOptions options{.id = std::string(tray_id),
                               .icon = app.context().tray_image,
                               .tooltip = tray ? tray->tooltip : std::nullopt,
                               .title = tray ? tray->title : std::nullopt,
                               .icon_as_template = tray && tray->icon_as_template,
                               .show_menu_on_left_click = !tray || tray->show_menu_on_left_click,
                               .menu = std::move(*menu)};
    // Each handler captures the app handle by value, so the tray callbacks do not depend on this
    // frame.
    return app.add_tray(std::move(options),
                        shell::TrayEvents{
                            .menu_event = [app](const std::string& id) { handle_menu_event(app, id); },
                            .icon_event = [app](const shell::TrayIconEvent& event) { handle_tray_icon_event(app, event); },
                        });
}

} // namespace

shell::Result<> setup_app(shell::AppHandle app) {
    // 1-2. The tray menu and icon; a failure skips only the tray.
    (void)build_tray(app);
    // 3. Links opened by the system reach the pages.
#ifdef VONU_HAVE_DEEP_LINKS
    listen_for_open_urls(app);
#endif
    // 4. The hot key; the program runs without it when the grab fails.
    if (auto* shortcuts = app.plugin_as<shell::plugins::GlobalShortcutPlugin>("global-shortcut")) {
        (void)shortcuts->register_shortcut(app, toggle_chat_shortcut());
    }
    // 5. The update check, in the background.
    app.spawn([app] { check_for_updates(app); });
    // 6. The page inspector of "main".
    if (auto main = app.get_window("main")) {
        (void)main->open_devtools();
    }
    return {};
}

} // namespace vonu::app

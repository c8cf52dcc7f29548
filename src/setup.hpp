// The setup hook, the tray menu with its handlers, and the routine that brings the main window
// to the front.
#pragma once

#include "vonu/shell/app.hpp"
#include "vonu/shell/tray.hpp"

namespace vonu::app {

inline constexpr std::string_view tray_id = "main-tray";

// Runs once at start-up on the main thread, after "main" exists. Always reports success.
shell::Result<> setup_app(shell::AppHandle app);

// Un-minimises, shows and focuses "main" when it exists; each failure is dropped. Any thread.
void show_main_window(shell::AppHandle app);

// The tray menu: "Open Vonu", "New chat", separator, "Settings…", the same separator, "Quit Vonu".
shell::Result<shell::Menu> make_tray_menu();

void handle_menu_event(shell::AppHandle app, const std::string& id);
void handle_tray_icon_event(shell::AppHandle app, const shell::TrayIconEvent& event);

} // namespace vonu::app

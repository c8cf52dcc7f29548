// The setup hook and the routine that brings the main window to the front.
#pragma once

#include "vonu/shell/app.hpp"

namespace vonu::app {

// Runs once at start-up on the main thread, after "main" exists. Always reports success.
shell::Result<> setup_app(shell::AppHandle app);

// Un-minimises, shows and focuses "main" when it exists; each failure is dropped. Any thread.
void show_main_window(shell::AppHandle app);

} // namespace vonu::app

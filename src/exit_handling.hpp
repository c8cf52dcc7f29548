#pragma once

#include "vonu/shell/app.hpp"

namespace vonu::app {

// Decides which exit requests end the process: every request hides "main"; one without a code
// (the last window closed) is prevented, so the program lives on in the tray.
void handle_run_event(shell::AppHandle app, shell::RunEvent& event);

} // namespace vonu::app

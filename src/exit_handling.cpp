#include "exit_handling.hpp"

namespace vonu::app {

void handle_run_event(shell::AppHandle app, shell::RunEvent& event) {
    // Our choice: the main window's close button hides it, so the tray, deep links and second
    // starts can bring it back. Other windows (the pop-out) close for real.
    if (auto* close = std::get_if<shell::CloseRequested>(&event)) {
        if (close->label() == "main") {
            close->prevent_close();
            if (auto main = app.get_window("main")) {
                (void)main->hide();
            }
        }
        return;
    }
    auto* request = std::get_if<shell::ExitRequested>(&event);
    if (request == nullptr) {
        return;
    }
    if (auto main = app.get_window("main")) {
        (void)main->hide();
    }
    if (!request->code()) {
        request->prevent_exit();
    }
}

} // namespace vonu::app

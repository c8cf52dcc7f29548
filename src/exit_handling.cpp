#include "exit_handling.hpp"

namespace vonu::app {

void handle_run_event(shell::AppHandle app, shell::RunEvent& event) {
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

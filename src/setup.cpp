#include "setup.hpp"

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

shell::Result<> setup_app(shell::AppHandle /*app*/) { return {}; }

} // namespace vonu::app

/*
 * Brings the main window forward when a second start hands over its arguments, and relays that
 * start's vonu links to the pages.
 */
#include "second_instance.hpp"

#include "setup.hpp"

namespace vonu::app {

void handle_second_instance(shell::AppHandle app, std::vector<std::string> args,
                            std::string /*working_directory*/) {
    show_main_window(app);
    for (const auto& arg : args) {
        if (arg.starts_with("vonu://")) {
            (void)app.emit("deep-link", arg);
        }
    }
}

} // namespace vonu::app

/*
 * Runs one update check and, when an update is offered, downloads and installs it, logging the
 * outcome to standard error.
 */
#include "updater.hpp"

#include "vonu/crash/crash.hpp"
#include "vonu/shell/plugins/updater.hpp"

#include <iostream>

namespace vonu::app {

void check_for_updates(shell::AppHandle app) {
    auto* plugin = app.plugin_as<shell::plugins::UpdaterPlugin>("updater");
    // With no updater plugin registered there is nothing to check and nothing is reported.
    if (plugin == nullptr) {
        return;
    }
    auto updater = plugin->updater(app);
    if (!updater) {
        // Reaches the service only when crash reporting is running.
        crash::capture_message("updater unavailable: " + updater.error().message, crash::Level::error);
        return;
    }
    auto offered = updater->check();
    if (!offered || !*offered) {
        return;
    }
    // offered holds an optional update inside a result; the double dereference reaches the update
    // itself.
    const auto& update = **offered;
    // The progress and completion callbacks do nothing, so the download runs with no display.
    const auto outcome = update.download_and_install([](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    // Whoever reads the log learns what became of an offered update.
    if (!outcome) {
        std::cerr << "warning: the update to " << update.version() << " was not installed: "
                  << outcome.error().message << "\n";
    } else if (!outcome->installed) {
        std::cerr << "warning: the update to " << update.version() << " was verified but not installed: "
                  << outcome->not_installed_reason << "\n";
    } else {
        std::cerr << "update: " << update.version() << " installed; it runs from the next start\n";
    }
}

} // namespace vonu::app

#include "updater.hpp"

#include "vonu/crash/crash.hpp"
#include "vonu/shell/plugins/updater.hpp"

#include <iostream>

namespace vonu::app {

void check_for_updates(shell::AppHandle app) {
    auto* plugin = app.plugin_as<shell::plugins::UpdaterPlugin>("updater");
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
    const auto& update = **offered;
    const auto outcome = update.download_and_install([](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    // Other failures are dropped; a verified update that this layout does not allow to install is
    // logged, so that whoever runs a build of their own sees why it was not updated.
    if (outcome && !outcome->installed) {
        std::cerr << "warning: the update to " << update.version() << " was verified but not installed: "
                  << outcome->not_installed_reason << "\n";
    }
}

} // namespace vonu::app

#include "updater.hpp"

#include "vonu/crash/crash.hpp"
#include "vonu/shell/plugins/updater.hpp"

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
    (void)(*offered)->download_and_install([](std::size_t, std::optional<std::uint64_t>) {}, [] {});
}

} // namespace vonu::app

#include "pending_plugin.hpp"

namespace vonu::shell::plugins {

std::unique_ptr<Plugin> make_autostart_plugin(AutostartOptions options) {
    return std::make_unique<detail::PendingPlugin<AutostartOptions>>("autostart", std::move(options));
}

} // namespace vonu::shell::plugins

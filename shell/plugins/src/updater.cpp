#include "pending_plugin.hpp"

namespace vonu::shell::plugins {

std::unique_ptr<Plugin> make_updater_plugin() {
    return std::make_unique<detail::PendingPlugin<detail::NoOptions>>("updater", detail::NoOptions{});
}

} // namespace vonu::shell::plugins

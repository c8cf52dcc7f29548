#include "pending_plugin.hpp"

namespace vonu::shell::plugins {

std::unique_ptr<Plugin> make_oauth_plugin() {
    return std::make_unique<detail::PendingPlugin<detail::NoOptions>>("oauth", detail::NoOptions{});
}

} // namespace vonu::shell::plugins

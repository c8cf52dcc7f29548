#include "pending_plugin.hpp"

namespace vonu::shell::plugins {

std::unique_ptr<Plugin> make_deep_link_plugin() {
    return std::make_unique<detail::PendingPlugin<detail::NoOptions>>("deep-link", detail::NoOptions{});
}

} // namespace vonu::shell::plugins

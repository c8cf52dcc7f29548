#include "pending_plugin.hpp"

namespace vonu::shell::plugins {

std::unique_ptr<Plugin> make_clerk_plugin(ClerkOptions options) {
    return std::make_unique<detail::PendingPlugin<ClerkOptions>>("clerk", std::move(options));
}

} // namespace vonu::shell::plugins

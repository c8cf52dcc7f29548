#include "pending_plugin.hpp"

namespace vonu::shell::plugins {

std::unique_ptr<Plugin> make_opener_plugin() {
    return std::make_unique<detail::PendingPlugin<detail::NoOptions>>("opener", detail::NoOptions{});
}

} // namespace vonu::shell::plugins

#include "pending_plugin.hpp"

namespace vonu::shell::plugins {

std::unique_ptr<Plugin> make_process_plugin() {
    return std::make_unique<detail::PendingPlugin<detail::NoOptions>>("process", detail::NoOptions{});
}

} // namespace vonu::shell::plugins

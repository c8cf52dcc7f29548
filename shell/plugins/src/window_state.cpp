#include "pending_plugin.hpp"

namespace vonu::shell::plugins {

std::unique_ptr<Plugin> make_window_state_plugin(WindowStateOptions options) {
    return std::make_unique<detail::PendingPlugin<WindowStateOptions>>("window-state", std::move(options));
}

} // namespace vonu::shell::plugins

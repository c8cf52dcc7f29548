#include "pending_plugin.hpp"

namespace vonu::shell::plugins {

std::unique_ptr<Plugin> make_single_instance_plugin(SecondInstanceCallback callback) {
    return std::make_unique<detail::PendingPlugin<SecondInstanceCallback>>("single-instance", std::move(callback));
}

} // namespace vonu::shell::plugins

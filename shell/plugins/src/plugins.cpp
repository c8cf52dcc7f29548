// Plugins whose commands are not built yet: they take their place in the chain with their
// settings and answer every page call with "unknown command".
#include "vonu/shell/plugins/plugins.hpp"

namespace vonu::shell::plugins {
namespace {

// Keeps a name and the settings passed at creation. name() returns the stored name, and options()
// returns the stored settings unchanged.
template <class Options>
class PendingPlugin final : public Plugin {
public:
    PendingPlugin(std::string name, Options options) : m_name(std::move(name)), m_options(std::move(options)) {}
    std::string_view name() const override { return m_name; }
    const Options& options() const { return m_options; }

private:
    std::string m_name;
    Options m_options;
};

// Empty settings type for plugins created without options.
struct NoOptions {};

// Builds a plugin that has only a name; every factory below without settings goes through it.
std::unique_ptr<Plugin> pending(std::string name) {
    return std::make_unique<PendingPlugin<NoOptions>>(std::move(name), NoOptions{});
}

} // namespace

// Each factory gives its plugin the name it is known by in the chain.
std::unique_ptr<Plugin> make_http_plugin() { return pending("http"); }
std::unique_ptr<Plugin> make_oauth_plugin() { return pending("oauth"); }
std::unique_ptr<Plugin> make_opener_plugin() { return pending("opener"); }
std::unique_ptr<Plugin> make_notification_plugin() { return pending("notification"); }
std::unique_ptr<Plugin> make_os_plugin() { return pending("os"); }
std::unique_ptr<Plugin> make_process_plugin() { return pending("process"); }
std::unique_ptr<Plugin> make_store_plugin() { return pending("store"); }
// These factories keep the settings passed to them, so options() returns them unchanged.
std::unique_ptr<Plugin> make_clerk_plugin(ClerkOptions options) {
    return std::make_unique<PendingPlugin<ClerkOptions>>("clerk", std::move(options));
}
std::unique_ptr<Plugin> make_window_state_plugin(WindowStateOptions options) {
    return std::make_unique<PendingPlugin<WindowStateOptions>>("window-state", std::move(options));
}
std::unique_ptr<Plugin> make_autostart_plugin(AutostartOptions options) {
    return std::make_unique<PendingPlugin<AutostartOptions>>("autostart", std::move(options));
}
// The second-instance callback is stored as the plugin's options.
std::unique_ptr<Plugin> make_single_instance_plugin(SecondInstanceCallback callback) {
    return std::make_unique<PendingPlugin<SecondInstanceCallback>>("single-instance", std::move(callback));
}
std::unique_ptr<Plugin> make_deep_link_plugin() { return pending("deep-link"); }
std::unique_ptr<Plugin> make_updater_plugin() { return pending("updater"); }

} // namespace vonu::shell::plugins

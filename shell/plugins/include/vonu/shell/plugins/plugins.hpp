// The fourteen plugins of the shell and their settings. Each plugin answers the page under
// "plugin:<name>|<command>".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vonu/shell/app.hpp"

namespace vonu::shell::plugins {

// --- clerk ---
struct ClerkOptions {
    std::string publishable_key;
    // The store (of the "store" plugin) that keeps the session.
    std::string store_name = "clerk-store";
};

// --- window-state ---
enum class StateFlags : std::uint32_t {
    size = 1u << 0u,
    position = 1u << 1u,
    maximized = 1u << 2u,
    visible = 1u << 3u,
    decorations = 1u << 4u,
    fullscreen = 1u << 5u,
    all = 0x3f,
};
struct WindowStateOptions {
    std::string filename = ".window-state.json";
    StateFlags flags = StateFlags::all;
    std::vector<std::string> denylist;
    std::vector<std::string> skip_initial_state;
};

// --- autostart ---
enum class LaunchMode { launch_agent, apple_script };
struct AutostartOptions {
    LaunchMode mode = LaunchMode::launch_agent;
    std::vector<std::string> args;
};

// --- single-instance ---
using SecondInstanceCallback =
    std::function<void(AppHandle app, std::vector<std::string> args, std::string working_directory)>;

// --- global-shortcut ---
// Modifiers (shell::modifier bits) and the physical key by its position on a US keyboard ("KeyA").
using Shortcut = HotKey;
using ShortcutState = HotKeyState;
struct ShortcutEvent {
    ShortcutState state = ShortcutState::pressed;
};
using ShortcutHandler = std::function<void(AppHandle app, const Shortcut& shortcut, ShortcutEvent event)>;

std::unique_ptr<Plugin> make_http_plugin();
std::unique_ptr<Plugin> make_oauth_plugin();
std::unique_ptr<Plugin> make_opener_plugin();
std::unique_ptr<Plugin> make_notification_plugin();
std::unique_ptr<Plugin> make_os_plugin();
std::unique_ptr<Plugin> make_process_plugin();
std::unique_ptr<Plugin> make_store_plugin();
std::unique_ptr<Plugin> make_clerk_plugin(ClerkOptions options);
std::unique_ptr<Plugin> make_window_state_plugin(WindowStateOptions options);
std::unique_ptr<Plugin> make_autostart_plugin(AutostartOptions options);
std::unique_ptr<Plugin> make_single_instance_plugin(SecondInstanceCallback callback);
std::unique_ptr<Plugin> make_deep_link_plugin();
std::unique_ptr<Plugin> make_updater_plugin();
std::unique_ptr<Plugin> make_global_shortcut_plugin(ShortcutHandler handler);

} // namespace vonu::shell::plugins

namespace vonu::shell::plugins {

// The global-shortcut plugin as the product reaches it (app.plugin_as<GlobalShortcutPlugin>).
class GlobalShortcutPlugin : public Plugin {
public:
    // Registers a shortcut with the system; its presses reach the app-wide handler.
    virtual Result<> register_shortcut(AppHandle app, const Shortcut& shortcut) = 0;
    virtual Result<> unregister_shortcut(AppHandle app, const Shortcut& shortcut) = 0;
    virtual bool is_registered(const Shortcut& shortcut) const = 0;
};

// Parses a shortcut as the page writes it ("Super+Shift+A", "CmdOrCtrl+Shift+KeyA").
Result<Shortcut> parse_shortcut(std::string_view text);

} // namespace vonu::shell::plugins

// The shell's own command groups, answered to the page under their bare names
// ("plugin:event|listen").
#pragma once

#include <memory>
#include <vector>

#include "vonu/shell/app.hpp"

namespace vonu::shell {

class ResourceTable;

// Every core group; they share one resource table.
std::vector<std::unique_ptr<Plugin>> make_core_plugins(std::shared_ptr<ResourceTable> resources);
// The "window" group.
std::unique_ptr<Plugin> make_window_command_group();
// The "webview" group.
std::unique_ptr<Plugin> make_webview_command_group();
// The "menu" and "tray" groups.
std::vector<std::unique_ptr<Plugin>> make_menu_command_groups(std::shared_ptr<ResourceTable> resources);
// The "path", "app", "image" and "resources" groups.
std::vector<std::unique_ptr<Plugin>> make_core_command_groups(std::shared_ptr<ResourceTable> resources);

} // namespace vonu::shell

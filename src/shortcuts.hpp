#pragma once

#include "vonu/shell/plugins/plugins.hpp"

namespace vonu::app {

// The hot key that toggles the pop-out chat: Super+Shift and the key in the position of A.
shell::plugins::Shortcut toggle_chat_shortcut();

// The app-wide handler of the global-shortcut plugin: on a press of the toggle shortcut, tells
// every page, then toggles the pop-out.
void handle_global_shortcut(shell::AppHandle app, const shell::plugins::Shortcut& shortcut,
                            shell::plugins::ShortcutEvent event);

} // namespace vonu::app

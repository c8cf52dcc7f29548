/*
 * Defines the chat hot key and reacts to it. Only a press of that exact shortcut notifies the
 * pages with hotkey-toggle-chat and then toggles the pop-out.
 */
#include "shortcuts.hpp"

#include "popout.hpp"

namespace vonu::app {

shell::plugins::Shortcut toggle_chat_shortcut() {
    return {.modifiers = shell::modifier::super | shell::modifier::shift, .code = "KeyA"};
}

void handle_global_shortcut(shell::AppHandle app, const shell::plugins::Shortcut& shortcut,
                            shell::plugins::ShortcutEvent event) {
    if (event.state != shell::plugins::ShortcutState::pressed) {
        return;
    }
    if (shortcut != toggle_chat_shortcut()) {
        return;
    }
    (void)app.emit("hotkey-toggle-chat", nullptr);
    (void)toggle_popout(app, std::nullopt);
}

} // namespace vonu::app

// The pop-out chat window and the one command the application offers the page.
#pragma once

#include <optional>
#include <string>

#include "vonu/shell/app.hpp"

namespace vonu::app {

inline constexpr std::string_view popout_label = "popout-chat";

// Creates, shows and focuses, or hides the pop-out chat window. Fails only when it has to create
// the window and cannot.
shell::Result<> toggle_popout(shell::AppHandle app, std::optional<std::string> agent_id);

// The application's command handler: `toggle_popout_chat`.
void handle_command(shell::AppHandle app, shell::Invocation call);

} // namespace vonu::app

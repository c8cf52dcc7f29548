// The open-URL road: links that the system handed to the program, announced by the deep-link
// plugin as "deep-link://new-url", go to every page and bring "main" to the front.
#pragma once

#include <nlohmann/json.hpp>

#include "vonu/shell/app.hpp"

namespace vonu::app {

// The notification's payload is the text of a JSON array of absolute URLs. All of it must
// parse, strictly, or nothing happens; then per URL, in order: emit "deep-link" with the URL's
// serialisation to every page, then show "main". Main thread.
void handle_open_urls(shell::AppHandle app, const nlohmann::json& payload);

// Registers handle_open_urls, with its own copy of the handle, for "deep-link://new-url".
void listen_for_open_urls(shell::AppHandle app);

} // namespace vonu::app

/*
 * Turns the deep-link plugin's open-URL notifications into one page event per URL, each followed
 * by showing the main window.
 */
#include "deep_links.hpp"

#include "open_url_payload.hpp"
#include "setup.hpp"

namespace vonu::app {

void handle_open_urls(shell::AppHandle app, const nlohmann::json& payload) {
    const auto urls = read_open_urls(payload);
    if (!urls) {
        return;
    }
    for (const auto& link : *urls) {
        (void)app.emit("deep-link", link.href());
        // Runs once per URL, after that URL's event.
        show_main_window(app);
    }
}

void listen_for_open_urls(shell::AppHandle app) {
    app.listen("deep-link://new-url",
               [app](const nlohmann::json& payload) { handle_open_urls(app, payload); });
}

} // namespace vonu::app

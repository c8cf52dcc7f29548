#include "deep_links.hpp"

#include <string_view>
#include <vector>

#include "setup.hpp"
#include "vonu/url/url.hpp"

namespace vonu::app {

void handle_open_urls(shell::AppHandle app, const nlohmann::json& payload) {
    if (!payload.is_string()) {
        return;
    }
    const auto& text = payload.get_ref<const std::string&>();
    // JSON allows only space, tab, CR and LF around the value; the parser would skip a byte-order
    // mark as well.
    if (std::string_view(text).starts_with("\xEF\xBB\xBF")) {
        return;
    }
    const auto links = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (links.is_discarded() || !links.is_array()) {
        return;
    }
    std::vector<url::Url> urls;
    urls.reserve(links.size());
    for (const auto& link : links) {
        if (!link.is_string()) {
            return;
        }
        auto parsed = url::parse(link.get_ref<const std::string&>());
        if (!parsed) {
            return;
        }
        urls.push_back(std::move(*parsed));
    }
    for (const auto& link : urls) {
        (void)app.emit("deep-link", link.href());
        show_main_window(app);
    }
}

void listen_for_open_urls(shell::AppHandle app) {
    app.listen("deep-link://new-url",
               [app](const nlohmann::json& payload) { handle_open_urls(app, payload); });
}

} // namespace vonu::app

#include "open_url_payload.hpp"

#include <string>
#include <string_view>

namespace vonu::app {

std::optional<std::vector<url::Url>> read_open_urls(const nlohmann::json& payload) {
    if (!payload.is_string()) {
        return std::nullopt;
    }
    const auto& text = payload.get_ref<const std::string&>();
    // JSON allows only space, tab, CR and LF around the value; the parser would skip a byte-order
    // mark as well.
    if (std::string_view(text).starts_with("\xEF\xBB\xBF")) {
        return std::nullopt;
    }
    const auto links = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (links.is_discarded() || !links.is_array()) {
        return std::nullopt;
    }
    std::vector<url::Url> urls;
    urls.reserve(links.size());
    for (const auto& link : links) {
        if (!link.is_string()) {
            return std::nullopt;
        }
        auto parsed = url::parse(link.get_ref<const std::string&>());
        if (!parsed) {
            return std::nullopt;
        }
        urls.push_back(std::move(*parsed));
    }
    return urls;
}

} // namespace vonu::app

/*
 * Answers requests for the app's bundled files on its own scheme. The URI is cut down to its path,
 * and the asset table turns that path into a key and reads the file. The reply takes its content
 * type from the key, and gets a Content-Security-Policy header when the config and table give one.
 */
#include "app_state.hpp"
#include "vonu/shell/assets/serving.hpp"

namespace vonu::shell::detail {

SchemeResponse AppState::handle_asset(const SchemeRequest& request) const {
    // "<scheme>://localhost/<path>": the path starts at the first "/" after the authority.
    std::string_view path = request.uri;
    if (auto scheme_end = path.find("://"); scheme_end != std::string_view::npos) {
        path.remove_prefix(scheme_end + 3);
        const auto slash = path.find('/');
        path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
    const auto* table = context.assets.get();
    if (table == nullptr) {
        return SchemeResponse{.status = 404, .content_type = "text/plain", .headers = {}, .body = {}};
    }
    auto key = table->resolve_request_path(path);
    if (!key) {
        return SchemeResponse{.status = 404, .content_type = "text/plain", .headers = {}, .body = {}};
    }
    // The path already resolved to a key, so a failed read is a server error rather than a missing
    // file.
    auto bytes = table->read_file(*key);
    if (!bytes) {
        return SchemeResponse{.status = 500, .content_type = "text/plain", .headers = {}, .body = {}};
    }
    SchemeResponse response{.status = 200,
                            .content_type = std::string(assets::content_type_for(*key)),
                            .headers = {},
                            .body = std::move(*bytes)};
    if (auto policy = assets::policy_for(context.config.content_security_policy, *table, *key)) {
        response.headers["Content-Security-Policy"] = std::move(*policy);
    }
    return response;
}

} // namespace vonu::shell::detail

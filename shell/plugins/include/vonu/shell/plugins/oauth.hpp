// The loopback listener for OAuth redirects: a sign-in in the browser redirects to
// http://127.0.0.1:<port>/..., the listener answers the browser with a short page and hands the
// full redirect URL to the app. The page may not call it; the shell reaches it through
// app.plugin_as<OauthPlugin>("oauth").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vonu/shell/app.hpp"

namespace vonu::shell::plugins {

// The event that carries each redirect URL to the pages and the shell's listeners.
inline constexpr std::string_view oauth_url_event = "oauth://url";

struct OauthStartOptions {
    // Ports to try in order; empty lets the system choose one.
    std::vector<std::uint16_t> ports;
    // The HTML shown in the browser after the redirect; a short default when absent.
    std::optional<std::string> response;
};

class OauthPlugin : public Plugin {
public:
    // Starts a listener on 127.0.0.1 and returns its port. The first redirect that reaches it is
    // emitted as `oauth_url_event` and passed to `on_url` (on a thread of the listener), and the
    // listener closes. Any thread.
    virtual Result<std::uint16_t> start(AppHandle app, OauthStartOptions options,
                                        std::function<void(const std::string& url)> on_url = {}) = 0;
    // Stops the listener on `port`; fails when there is none. Any thread.
    virtual Result<> cancel(std::uint16_t port) = 0;
};

} // namespace vonu::shell::plugins

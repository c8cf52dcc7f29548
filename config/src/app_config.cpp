/*
 * Builds the configuration compiled into the program: a content security policy joined from source
 * lists drawn from the build-time host settings, the application record with its window, tray,
 * plugin and bundle settings, and the package record. Version, update host and update key come
 * from the release record. make_app_config fails only when the development server address does not
 * parse, and make_package_info only when the release version does not.
 */
#include "vonu/config/app_config.hpp"

#include <initializer_list>

#include "vonu/build_settings.hpp"
#include "vonu/release.hpp"
#include "vonu/url/url.hpp"

namespace vonu::config {
namespace {

std::string https(std::string_view host) { return "https://" + std::string(host); }

// Renders one policy directive as its name followed by each source after a single space; for
// example, directive("font-src", {"'self'", "data:"}) gives "font-src 'self' data:".
std::string directive(std::string_view name, std::initializer_list<std::string> sources) {
    std::string text(name);
    for (const auto& source : sources) {
        text += ' ';
        text += source;
    }
    return text;
}

} // namespace

std::string content_security_policy() {
    using namespace vonu::settings;
    const std::string s3 = "https://*.s3." + std::string(s3_region) + ".amazonaws.com";
    const std::string directives[] = {
        directive("default-src", {"'self'", "customprotocol:", "asset:"}),
        directive("connect-src",
                  {"'self'", "ipc:", "http://ipc.localhost", https(api_host), "wss://" + std::string(chat_host),
                   https(identity_instance_host), https(identity_dev_wildcard), https(payment_api_host),
                   https(crash_ingest_wildcard), https(crash_ingest_us_wildcard), https(analytics_ingest_host),
                   https(analytics_asset_host), s3}),
        directive("script-src", {"'self'", "'unsafe-inline'", https(identity_dev_wildcard),
                                 https(payment_script_host), https(analytics_asset_host)}),
        directive("style-src", {"'self'", "'unsafe-inline'"}),
        directive("img-src", {"'self'", "data:", "blob:", "asset:", "https://*." + std::string(identity_main_domain),
                              https(identity_image_host), "https://*." + std::string(product_domain),
                              "https://*." + std::string(payment_domain)}),
        directive("font-src", {"'self'", "data:"}),
        directive("frame-src", {https(payment_script_host), https(payment_hooks_host), https(bot_challenge_host),
                                https(console_host_wildcard)}),
        directive("worker-src", {"'self'", "blob:"}),
    };
    std::string policy;
    for (const auto& text : directives) {
        // A separator goes only between directives, so the policy has no leading or trailing "; ",
        // and the eight directives get seven separators.
        if (!policy.empty()) {
            policy += "; ";
        }
        policy += text;
    }
    return policy;
}

shell::WindowConfig main_window_config() { return shell::WindowConfig{.title = "Vonu (dev)"}; }

shell::Result<shell::AppConfig> make_app_config() {
    // The constant development address is parsed so that a malformed value fails the whole
    // configuration instead of producing a bad frontend record; the parsed href is what gets
    // stored.
    auto dev_url = url::parse(dev_server_url);
    if (!dev_url) {
        return shell::fail("invalid development server URL: " + dev_url.error().message);
    }
    shell::AppConfig config;
    config.product_name = "Vonu Dev";
    config.version = std::string(release::current().version);
    config.identifier = std::string(settings::identifier);
#ifdef VONU_USE_DEV_SERVER
    constexpr bool use_dev_server = true;
#else
    constexpr bool use_dev_server = false;
#endif
    config.frontend = {.frontend_dist = "../dist", .dev_url = dev_url->href(), .use_dev_server = use_dev_server};
    config.windows = {main_window_config()};
    config.tray = shell::TrayConfig{.icon_path = "icons/tray.png",
                                    .id = std::nullopt,
                                    .tooltip = "Vonu",
                                    .title = std::nullopt,
                                    .icon_as_template = false,
                                    .show_menu_on_left_click = true};
    config.content_security_policy = content_security_policy();
    // Plugin settings keyed by plugin name: deep links register the vonu scheme on desktop, and
    // the updater endpoint points at the release's download host, with the target, arch and
    // current_version placeholders left in double braces as written.
    config.plugins = {
        {"deep-link", {{"desktop", {{"schemes", {"vonu"}}}}}},
        {"updater",
         {{"endpoints",
           {"https://" + std::string(release::current().download_host) +
            "/desktop/manifest.json?target={{target}}&arch={{arch}}&current_version={{current_version}}"}},
          {"pubkey", std::string(release::current().update_pubkey)},
          {"windows", {{"installMode", "passive"}}}}},
    };
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};
    return config;
}

shell::Result<shell::PackageInfo> make_package_info() {
    // The same release version used in the configuration record is parsed here as a semantic
    // version, and text that does not parse fails the package record instead of being stored.
    auto version = semver::parse(release::current().version);
    if (!version) {
        return shell::fail("invalid package version: " + version.error().message);
    }
    return shell::PackageInfo{.name = "Vonu Dev",
                              .version = *version,
                              .authors = "Vonu",
                              .description = "Vonu desktop agent chat app",
                              .package_name = std::string(package_name)};
}

} // namespace vonu::config

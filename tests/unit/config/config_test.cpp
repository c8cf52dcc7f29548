/*
 * Checks the app's fixed configuration: the content security policy string, the main window
 * record, the app config with its tray, plugins and bundle icons, the package info, and the two
 * built-in images. The local split helper breaks the policy into directives and each directive
 * into its sources. The tests can then compare exact, ordered token lists, built from the host
 * constants in vonu::settings, instead of matching substrings. Each test only calls the config
 * functions and reads their results, so the tests do not depend on each other's order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vonu/build_settings.hpp"
#include "vonu/config/app_config.hpp"
#include "vonu/config/context.hpp"

namespace {

// Returns every piece between separators, empty pieces included, and the whole text as one piece
// when the separator is absent. For example, "a; b" split on "; " finds the separator at 1, pushes
// "a", moves start to 3, then finds nothing and pushes "b". Callers here pass only non-empty
// separators; an empty one would match at start every time and start would never advance.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto end = text.find(separator, start);
        // When end is npos, end - start is a huge count, which substr clamps to the rest of the
        // text; that rest becomes the last piece.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + separator.size();
    }
}

TEST(ConfigPolicy, EightDirectivesInOrderWithSingleSeparators) {
    const std::string policy = vonu::config::content_security_policy();
    // Together with the next three checks, this makes the split on "; " exact: with no trailing
    // separator and no doubled spaces or semicolons, no empty or padded directive can appear.
    EXPECT_FALSE(policy.ends_with(";"));
    EXPECT_FALSE(policy.ends_with(" "));
    EXPECT_EQ(policy.find("  "), std::string::npos);
    EXPECT_EQ(policy.find(";;"), std::string::npos);
    auto directives = split(policy, "; ");
    // ASSERT stops the test here, so the fixed indexes 0 to 7 used below stay in range.
    ASSERT_EQ(directives.size(), 8u);
    const char* names[] = {"default-src", "connect-src", "script-src", "style-src",
                           "img-src",     "font-src",    "frame-src",  "worker-src"};
    for (std::size_t i = 0; i < 8; ++i) {
        // The first space-separated token is the directive name, and the names must appear in
        // exactly this order.
        EXPECT_EQ(split(directives[i], " ").front(), names[i]);
        // A semicolon left inside a directive would mean two directives were joined without the
        // following space.
        EXPECT_EQ(directives[i].find(';'), std::string::npos);
    }
    EXPECT_EQ(directives[0], "default-src 'self' customprotocol: asset:");
    EXPECT_EQ(directives[3], "style-src 'self' 'unsafe-inline'");
    EXPECT_EQ(directives[5], "font-src 'self' data:");
    EXPECT_EQ(directives[7], "worker-src 'self' blob:");
}

TEST(ConfigPolicy, SourcesFollowTheConfiguredHosts) {
    using namespace vonu::settings;
    auto directives = split(vonu::config::content_security_policy(), "; ");
    ASSERT_EQ(directives.size(), 8u);
    // Drops the directive name and returns its sources in policy order, so vector equality below
    // also checks their order.
    auto sources = [&](std::size_t i) {
        auto parts = split(directives[i], " ");
        parts.erase(parts.begin());
        return parts;
    };
    const std::string https = "https://";
    // connect-src adds the IPC origins, the websocket chat host and the HTTPS service hosts to
    // 'self', each built from the same settings constants the policy uses.
    EXPECT_EQ(sources(1), (std::vector<std::string>{
                              "'self'", "ipc:", "http://ipc.localhost", https + std::string(api_host),
                              "wss://" + std::string(chat_host), https + std::string(identity_instance_host),
                              https + std::string(identity_dev_wildcard), https + std::string(payment_api_host),
                              https + std::string(crash_ingest_wildcard), https + std::string(crash_ingest_us_wildcard),
                              https + std::string(analytics_ingest_host), https + std::string(analytics_asset_host),
                              "https://*.s3." + std::string(s3_region) + ".amazonaws.com"}));
    // script-src allows inline scripts plus three external hosts and nothing else.
    EXPECT_EQ(sources(2), (std::vector<std::string>{"'self'", "'unsafe-inline'", https + std::string(identity_dev_wildcard),
                                                    https + std::string(payment_script_host),
                                                    https + std::string(analytics_asset_host)}));
    // img-src accepts data, blob and asset URLs and any subdomain of three configured domains.
    EXPECT_EQ(sources(4), (std::vector<std::string>{"'self'", "data:", "blob:", "asset:",
                                                    "https://*." + std::string(identity_main_domain),
                                                    https + std::string(identity_image_host),
                                                    "https://*." + std::string(product_domain),
                                                    "https://*." + std::string(payment_domain)}));
    // Frames: only the four kinds of host, never the page's own origin.
    EXPECT_EQ(sources(6), (std::vector<std::string>{https + std::string(payment_script_host),
                                                    https + std::string(payment_hooks_host),
                                                    https + std::string(bot_challenge_host),
                                                    https + std::string(console_host_wildcard)}));
}

TEST(ConfigWindow, TitleOnlyRecordEqualsTheConfiguredWindow) {
    // The designated initializer sets only the title, and every other member keeps its default.
    // Equality with main_window_config therefore shows that the configured window differs from a
    // default record only in its title.
    const vonu::shell::WindowConfig title_only{.title = "Vonu (dev)"};
    EXPECT_EQ(title_only, vonu::config::main_window_config());
    // The checks from here to the end of the test spell out those defaults, so a change to any
    // default shows up as a failure here.
    EXPECT_EQ(title_only.label, "main");
    EXPECT_EQ(title_only.url, "index.html");
    EXPECT_EQ(title_only.width, 800);
    EXPECT_EQ(title_only.height, 600);
    // Every flag in this list must default to true.
    for (bool on : {title_only.create, title_only.resizable, title_only.maximizable, title_only.minimizable,
                    title_only.closable, title_only.focus, title_only.focusable, title_only.visible,
                    title_only.decorations, title_only.shadow, title_only.drag_drop_enabled,
                    title_only.allow_link_preview}) {
        EXPECT_TRUE(on);
    }
    // Every flag in this list must default to false.
    for (bool off : {title_only.center, title_only.fullscreen, title_only.transparent, title_only.maximized,
                     title_only.always_on_top, title_only.always_on_bottom, title_only.visible_on_all_workspaces,
                     title_only.content_protected, title_only.skip_taskbar, title_only.hidden_title,
                     title_only.accept_first_mouse, title_only.incognito, title_only.zoom_hotkeys_enabled,
                     title_only.browser_extensions_enabled, title_only.use_https_scheme,
                     title_only.javascript_disabled}) {
        EXPECT_FALSE(off);
    }
    // The || is false only when each of these members converts to false, meaning none of them is
    // set by default.
    EXPECT_FALSE(title_only.x || title_only.y || title_only.min_width || title_only.min_height ||
                 title_only.max_width || title_only.max_height || title_only.parent || title_only.user_agent);
}

TEST(ConfigApp, IdentityTrayPluginsAndPackage) {
    // The result is checked for truth and, on failure, its error().message is printed before the
    // test stops.
    auto config = vonu::config::make_app_config();
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->product_name, "Vonu Dev");
    EXPECT_EQ(config->version, "0.0.1");
    EXPECT_TRUE(config->identifier.ends_with(".desktop.dev"));
    ASSERT_EQ(config->windows.size(), 1u);
    ASSERT_TRUE(config->tray);
    EXPECT_EQ(config->tray->icon_path, "icons/tray.png");
    EXPECT_EQ(config->tray->tooltip, "Vonu");
    EXPECT_FALSE(config->tray->title);
    EXPECT_FALSE(config->tray->icon_as_template);
    EXPECT_TRUE(config->tray->show_menu_on_left_click);
    // The deep-link plugin entry must be exactly this object, registering the single scheme "vonu"
    // for desktop.
    EXPECT_EQ(config->plugins["deep-link"], nlohmann::json::parse(R"({"desktop":{"schemes":["vonu"]}})"));
    const auto& updater = config->plugins["updater"];
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    // The updater endpoint is kept as a template; the doubled-brace placeholders stay literal in
    // the configured string, and only its scheme and suffix are checked.
    const auto endpoint = updater["endpoints"][0].get<std::string>();
    EXPECT_TRUE(endpoint.starts_with("https://"));
    EXPECT_TRUE(endpoint.ends_with(
        "/desktop/manifest.json?target={{target}}&arch={{arch}}&current_version={{current_version}}"));
    EXPECT_EQ(updater["pubkey"], "");
    EXPECT_EQ(updater["windows"]["installMode"], "passive");
    // No plugins other than deep-link and updater are configured.
    EXPECT_EQ(config->plugins.size(), 2u);
    EXPECT_EQ(config->bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                               "icons/128x128@2x.png", "icons/icon.icns",
                                                               "icons/icon.ico"}));

    auto package = vonu::config::make_package_info();
    ASSERT_TRUE(package);
    // All five fields are compared, so a pre-release or build tag on the package version would
    // fail this check.
    EXPECT_EQ(package->version, (vonu::semver::Version{.major = 0, .minor = 0, .patch = 1, .pre = {}, .build = {}}));
    EXPECT_EQ(package->package_name, "vonu-desktop");
    EXPECT_EQ(package->description, "Vonu desktop agent chat app");
}

TEST(ConfigContext, TwoConstantImagesOfThirtyTwoSquare) {
    // Each image is 32 by 32 pixels with 4 bytes per pixel, so 32 * 32 * 4 = 4096 RGBA bytes.
    for (const auto& image : {vonu::config::default_window_icon(), vonu::config::tray_image()}) {
        EXPECT_EQ(image.width, 32u);
        EXPECT_EQ(image.height, 32u);
        EXPECT_EQ(image.rgba.size(), 4096u);
    }
    // The app icon is opaque in its corners' middle; the tray image is transparent somewhere.
    auto tray = vonu::config::tray_image();
    bool transparent = false;
    // Starting at index 3 and stepping by 4 visits only the alpha byte of each pixel; one zero
    // alpha is enough to set the flag.
    for (std::size_t i = 3; i < tray.rgba.size(); i += 4) {
        transparent = transparent || tray.rgba[i] == 0;
    }
    EXPECT_TRUE(transparent);
}

} // namespace

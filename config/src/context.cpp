#include "vonu/config/context.hpp"

#include <cstdint>

#include "vonu/config/app_config.hpp"
#include "vonu/panic/panic.hpp"
#include "vonu/shell/access/built_in.hpp"
#include "vonu/shell/assets/embedded_asset_table.hpp"

namespace vonu::config {
namespace icons {
extern const std::uint8_t default_window_icon_rgba[4096];
extern const std::uint8_t tray_rgba[4096];
} // namespace icons

shell::Image default_window_icon() { return {.width = 32, .height = 32, .rgba = icons::default_window_icon_rgba}; }
shell::Image tray_image() { return {.width = 32, .height = 32, .rgba = icons::tray_rgba}; }

shell::AppContext build_app_context(const shell::assets::EmbeddedAssetTable& assets) {
    auto config = make_app_config();
    if (!config) {
        panic::panic(config.error().message);
    }
    // The context's own copy of the table record; the compressed files stay where they are.
    auto asset_source = std::make_shared<const shell::assets::EmbeddedAssetTable>(assets);
    auto package = make_package_info();
    if (!package) {
        panic::panic(package.error().message);
    }
    // Manifests, permission table, scope tables and the empty scope caches, in that order.
    auto access = shell::access::make_access_authority();
    shell::AppContext context;
    context.config = std::move(*config);
    context.assets = std::move(asset_source);
    context.default_window_icon = default_window_icon();
    context.app_icon = std::nullopt;
    context.tray_image = tray_image();
    context.package = std::move(*package);
    context.page_mode = shell::PageMode::plain;
    context.access = std::move(access);
    context.extra_page_scripts = {};
    return context;
}

} // namespace vonu::config

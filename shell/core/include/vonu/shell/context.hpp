// The application context: everything compiled into the program that the shell needs, made
// once before the shell is built and handed to it whole.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vonu/shell/config.hpp"

namespace vonu::shell::assets {
struct EmbeddedAssetTable;
}
namespace vonu::shell::access {
class AccessAuthority;
}

namespace vonu::shell {

struct AppContext {
    AppConfig config;
    // The page server's source of files: the context's own copy of the table record (the
    // compressed bytes it points to are constants of the program).
    std::shared_ptr<const assets::EmbeddedAssetTable> assets;
    Image default_window_icon;
    std::optional<Image> app_icon;
    Image tray_image;
    PackageInfo package;
    PageMode page_mode = PageMode::plain;
    std::shared_ptr<access::AccessAuthority> access;
    std::vector<std::string> extra_page_scripts;
};

} // namespace vonu::shell

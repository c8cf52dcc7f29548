// The application context: made once, on the context-creation thread, from constants only.
#pragma once

#include "vonu/shell/context.hpp"

namespace vonu::shell::assets {
struct EmbeddedAssetTable;
}

namespace vonu::config {

// The two images decoded from the icons when the program was built.
shell::Image default_window_icon();
shell::Image tray_image();

// Builds the context; panics when a configuration value does not parse.
shell::AppContext build_app_context(const shell::assets::EmbeddedAssetTable& assets);

} // namespace vonu::config

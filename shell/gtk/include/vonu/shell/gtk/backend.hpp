// The GTK 3 + WebKitGTK backend: real windows with a web view each, the GLib main loop, the
// shell's custom schemes served through WebKit's scheme handlers.
//
// The public header hides every GTK and WebKit type; the implementation lives in src/.
#pragma once

#include <memory>

#include "vonu/shell/backend.hpp"

namespace vonu::shell::gtk {

std::unique_ptr<Backend> make_backend();

} // namespace vonu::shell::gtk

// The shell's own command groups, answered to the page under their bare names
// ("plugin:event|listen").
#pragma once

#include <memory>
#include <vector>

#include "vonu/shell/app.hpp"

namespace vonu::shell {

std::vector<std::unique_ptr<Plugin>> make_core_plugins();

} // namespace vonu::shell

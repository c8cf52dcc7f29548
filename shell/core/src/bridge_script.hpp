// The script every page of the shell's own origin gets before its own scripts: the page's end
// of the call channel and of event delivery.
#pragma once

#include <string>
#include <string_view>

namespace vonu::shell::detail {

std::string bridge_script(std::string_view invoke_key);

} // namespace vonu::shell::detail

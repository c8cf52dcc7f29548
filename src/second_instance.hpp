#pragma once

#include <string>
#include <vector>

#include "vonu/shell/app.hpp"

namespace vonu::app {

// A second start handed over its arguments: show "main" once, then forward every argument that
// begins with "vonu://" to the pages as it is. The working directory is not used.
void handle_second_instance(shell::AppHandle app, std::vector<std::string> args, std::string working_directory);

} // namespace vonu::app

// Reading the permission manifests: each file declares a plugin's commands, and the naming rule
// turns every command into its allow and deny permissions.
#pragma once

#include <string>
#include <vector>

#include "model.hpp"

namespace vonu::tools::resolve_access {

// Reads every file, expands the naming rule and checks that every name is well formed, unique
// in its manifest, and that every default-set member names something that exists.
Manifests load_manifests(const std::vector<std::string>& paths);

// The identifier of a command's allow or deny permission ("allow-set-focus" for "set_focus").
std::string rule_identifier(std::string_view action, std::string_view command);

} // namespace vonu::tools::resolve_access

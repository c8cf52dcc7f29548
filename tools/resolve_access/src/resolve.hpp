// Applying the access profile to the manifests: every permission reference of the profile is
// expanded through its sets into permissions, and each permission into grants of its commands
// or, for a permission without commands, into the global scope of its plugin.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "model.hpp"

namespace vonu::tools::resolve_access {

// Build-time settings that "${NAME}" in the profile's scope entries stands for.
using Settings = std::map<std::string, std::string, std::less<>>;

// Throws DataError for a reference that names nothing (a dangling reference), a set that
// includes itself, an unknown or empty setting, or a profile of another shape.
Resolved resolve_profile(const nlohmann::json& profile, const Manifests& manifests, const Settings& settings,
                         const std::string& where);

// The command key under which the page calls a command of a plugin key ("core:window", "show"
// -> "plugin:window|show").
std::string command_key(std::string_view plugin_key, std::string_view command);

} // namespace vonu::tools::resolve_access

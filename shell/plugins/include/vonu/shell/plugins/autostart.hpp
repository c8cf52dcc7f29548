// Start at login through an XDG autostart desktop entry. The functions are pure or touch only
// the files they name; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vonu/shell/error.hpp"

namespace vonu::shell::plugins {

// $XDG_CONFIG_HOME/autostart/<identifier>.desktop
std::filesystem::path autostart_entry_path(std::string_view identifier);

// The value of an Exec key that runs `argv` as it is: each argument quoted where the desktop
// entry rules ask for it (the program always), "%" doubled, and escaped as a string value.
// Fails for arguments with control characters, which the key cannot carry.
Result<std::string> desktop_exec_value(const std::vector<std::string>& argv);

// The whole desktop entry that starts `argv` at login under the name `name`.
Result<std::string> autostart_entry(std::string_view name, const std::vector<std::string>& argv);

} // namespace vonu::shell::plugins

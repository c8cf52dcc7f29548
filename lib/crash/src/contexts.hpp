// What the contexts integration knows about the machine, read once.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace vonu::crash {

// KEY=VALUE lines of an os-release file, quotes and escapes removed.
std::map<std::string, std::string> parse_os_release(std::string_view text);

// {"os": {...}, "device": {...}, "runtime": {...}}, each with its "type". The device's model and
// family come from the firmware's tables in `dmi_directory`; without them the device has none.
nlohmann::json collect_contexts(const std::filesystem::path& dmi_directory = "/sys/devices/virtual/dmi/id");

} // namespace vonu::crash

// What the contexts integration knows about the machine, read once.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>

namespace vonu::crash {

// KEY=VALUE lines of an os-release file, quotes and escapes removed.
std::map<std::string, std::string> parse_os_release(std::string_view text);

// {"os": {...}, "device": {...}, "runtime": {...}}, each with its "type".
nlohmann::json collect_contexts();

} // namespace vonu::crash

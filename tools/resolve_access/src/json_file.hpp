// Reading a JSON data file and checking the shape of its values, with the file's name in every
// message.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vonu::tools::resolve_access {

nlohmann::json read_json_file(const std::string& path);

// Each throws DataError naming `where` when the value has another shape.
const nlohmann::json& require_object(const nlohmann::json& value, const std::string& where);
std::string require_string(const nlohmann::json& value, const std::string& where);
std::vector<std::string> require_string_list(const nlohmann::json& value, const std::string& where);
std::vector<nlohmann::json> require_list(const nlohmann::json& value, const std::string& where);
// Refuses fields outside `known`, so that a misspelt field fails instead of being ignored.
void require_known_fields(const nlohmann::json& object, const std::set<std::string, std::less<>>& known,
                          const std::string& where);

} // namespace vonu::tools::resolve_access

/*
 * Loads a JSON file and checks the shapes of its values. Every failure, whether an unreadable
 * file, a parse error or a wrong type, becomes a DataError whose message starts with the caller's
 * location. The require_ helpers return the checked value already converted, so callers check and
 * extract in one step and pass nested locations down.
 */
#include "json_file.hpp"

#include <fstream>
#include <sstream>

#include "model.hpp"

namespace vonu::tools::resolve_access {

nlohmann::json read_json_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Path comes first in every message, the same form the shape checks use with their where
        // argument.
        throw DataError(path + ": cannot be read");
    }
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::parse_error& e) {
        throw DataError(path + ": " + e.what());
    }
}

const nlohmann::json& require_object(const nlohmann::json& value, const std::string& where) {
    if (!value.is_object()) {
        throw DataError(where + ": expected an object");
    }
    return value;
}

std::string require_string(const nlohmann::json& value, const std::string& where) {
    if (!value.is_string()) {
        throw DataError(where + ": expected a string");
    }
    return value.get<std::string>();
}

std::vector<std::string> require_string_list(const nlohmann::json& value, const std::string& where) {
    if (!value.is_array()) {
        throw DataError(where + ": expected a list of strings");
    }
    std::vector<std::string> items;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Each item is checked with its index in the location, so a failure reads like "...:
        // commands[3]: expected a string".
        items.push_back(require_string(value[i], where + "[" + std::to_string(i) + "]"));
    }
    return items;
}

std::vector<nlohmann::json> require_list(const nlohmann::json& value, const std::string& where) {
    if (!value.is_array()) {
        throw DataError(where + ": expected a list");
    }
    // Copies the elements into a vector the caller can index and keep independently of the
    // document.
    return {value.begin(), value.end()};
}

void require_known_fields(const nlohmann::json& object, const std::set<std::string, std::less<>>& known,
                          const std::string& where) {
    // Only field names are checked; values are left to the caller, and an empty object passes.
    for (const auto& [field, value] : object.items()) {
        if (!known.contains(field)) {
            throw DataError(where + ": unknown field \"" + field + "\"");
        }
    }
}

} // namespace vonu::tools::resolve_access

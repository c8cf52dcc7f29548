// Writing the resolved tables as C++ source that builds them from constants: no parsing and no
// file access when the program starts.
#pragma once

#include <string>

#include "model.hpp"

namespace vonu::tools::resolve_access {

std::string emit_source(const Manifests& manifests, const Resolved& resolved);

// A C++ string literal holding exactly `text` (printable ASCII as is, everything else escaped).
std::string cpp_string(std::string_view text);
// A C++ expression that constructs `value` as an nlohmann::json.
std::string cpp_json(const nlohmann::json& value);

} // namespace vonu::tools::resolve_access

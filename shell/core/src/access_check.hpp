#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app_state.hpp"

namespace vonu::shell::detail {

// Asks the access authority about a page call. Application commands pass without a lookup.
// On success: the scope ids of the admitting grants in grant order; otherwise the refusal text.
Result<std::vector<std::uint64_t>> check_access(const AppState& state, const std::string& command,
                                                const Caller& caller);

} // namespace vonu::shell::detail

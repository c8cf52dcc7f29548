// Severity of an event or breadcrumb, as the ingest protocol spells it.
#pragma once

#include <optional>
#include <string_view>

namespace vonu::crash {

enum class Level { debug, info, warning, error, fatal };

// "debug", "info", "warning", "error" or "fatal".
std::string_view to_string(Level level) noexcept;
std::optional<Level> parse_level(std::string_view text) noexcept;

} // namespace vonu::crash

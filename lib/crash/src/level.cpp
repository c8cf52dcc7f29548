/*
 * Maps crash levels to their lowercase names and back through one five-entry table, so both
 * directions stay in step.
 */
#include "vonu/crash/level.hpp"

#include <array>
#include <utility>

namespace vonu::crash {
namespace {

constexpr std::array<std::pair<Level, std::string_view>, 5> level_names{{
    {Level::debug, "debug"},
    {Level::info, "info"},
    {Level::warning, "warning"},
    {Level::error, "error"},
    {Level::fatal, "fatal"},
}};

} // namespace

std::string_view to_string(Level level) noexcept {
    for (const auto& [value, name] : level_names) {
        if (value == level) {
            return name;
        }
    }
    // A level missing from the table falls back to the name "error".
    return "error";
}

// Matching is exact and case-sensitive, so "Error" gives nullopt.
std::optional<Level> parse_level(std::string_view text) noexcept {
    for (const auto& [value, name] : level_names) {
        if (name == text) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace vonu::crash

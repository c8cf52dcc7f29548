// How the deep-link plugin picks its links out of a start's arguments (shared with the fuzz target
// that feeds it arbitrary argument lists).
#pragma once

#include <span>
#include <string>
#include <vector>

namespace vonu::shell::plugins {

// The arguments after the program's name (args[0]) that parse as URLs of one of `schemes` (lower
// case), as their serialisations, in the order given.
std::vector<std::string> links_in_arguments(std::span<const std::string> args,
                                            std::span<const std::string> schemes);

} // namespace vonu::shell::plugins

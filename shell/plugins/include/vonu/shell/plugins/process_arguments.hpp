// The arguments this process was started with, read back from the kernel's copy, so that code
// far from main() (plugins set up while the application is built) sees them exactly as given:
// spaces, empty arguments and non-UTF-8 bytes intact.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vonu::shell::plugins {

// The first entry is the program as it was started. Empty when the list cannot be read.
inline std::vector<std::string> process_arguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == '\0') {
            args.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    return args;
}

} // namespace vonu::shell::plugins

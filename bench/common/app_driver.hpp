// What the bench programs that run the product's app in-process share: waiting on a condition, and
// running a script in one of its windows.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "vonu/shell/app.hpp"

namespace vonu::bench {

inline bool eventually(const std::function<bool()>& probe, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (probe()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

inline std::string eval(shell::AppHandle app, const std::string& label, const std::string& script) {
    auto window = app.get_window(label);
    if (!window) {
        return "<no window>";
    }
    return window->evaluate(script).value_or("<failed>");
}

} // namespace vonu::bench

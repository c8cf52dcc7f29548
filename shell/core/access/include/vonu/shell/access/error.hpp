// Failures of the access layer, as values: a refused call, a scope that cannot be found or
// converted. The message is the text the page sees when its call is rejected.
#pragma once

#include <string>

namespace vonu::shell::access {

struct Error {
    std::string message;

    friend bool operator==(const Error&, const Error&) = default;
};

} // namespace vonu::shell::access

// The update facility's failure: a message for people (its display text).
#pragma once

#include <string>

namespace vonu::updater {

struct Error {
    std::string message;
};

} // namespace vonu::updater

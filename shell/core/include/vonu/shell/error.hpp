// Failures as values across the shell.
#pragma once

#include <expected>
#include <string>

namespace vonu::shell {

struct Error {
    std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error{std::move(message)});
}

} // namespace vonu::shell

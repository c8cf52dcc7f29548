// The client's own name and version: sent as the user agent, in the auth header and as the SDK of
// every event.
#pragma once

#include <string_view>

namespace vonu::crash {

inline constexpr std::string_view client_name = "vonu-crash";
inline constexpr std::string_view client_version = "0.1.0";
inline constexpr std::string_view default_user_agent = "vonu-crash/0.1.0";

} // namespace vonu::crash

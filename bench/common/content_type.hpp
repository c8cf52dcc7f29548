// The content type a bench program gives each file of the embedded page, by its name's ending.
#pragma once

#include <string_view>

namespace vonu::bench {

inline const char* content_type(std::string_view key) {
    if (key.ends_with(".html")) {
        return "text/html";
    }
    if (key.ends_with(".js")) {
        return "text/javascript";
    }
    if (key.ends_with(".css")) {
        return "text/css";
    }
    if (key.ends_with(".svg")) {
        return "image/svg+xml";
    }
    if (key.ends_with(".png")) {
        return "image/png";
    }
    return "application/octet-stream";
}

} // namespace vonu::bench

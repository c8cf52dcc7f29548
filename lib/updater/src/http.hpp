// A small blocking HTTP client over libcurl for the update requests.
#pragma once

#include "vonu/updater/error.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vonu::updater::detail {

struct HttpOptions {
    std::string user_agent;
    std::optional<std::filesystem::path> ca_file;
    std::vector<std::string> resolve;
    // Abandons the request once it holds true.
    std::shared_ptr<const std::atomic<bool>> abandon{};
};

struct HttpRequest {
    std::string url;
    std::string_view accept;
    // Schemes allowed for the request and for every redirect it follows ("https" or "http,https").
    std::string_view protocols = "https";
};

// Receives the body of a 2xx answer in chunks with the announced length; returning false aborts.
using BodySink =
    std::function<bool(std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> content_length)>;

// Performs a GET. Returns the final status; only a 2xx body reaches `sink`. Transport failures
// (name resolution, TLS, connection, an aborting sink) are errors.
std::expected<long, Error> http_get(const HttpRequest& request, const HttpOptions& options,
                                    const BodySink& sink);

} // namespace vonu::updater::detail

/*
 * Fills the client options the caller left unset from environment variables, and picks a default
 * crash directory. Both read variables through an injected EnvironmentLookup, and
 * process_environment is the lookup backed by the real process environment. Throughout, a variable
 * that is set but empty counts as unset, because every read goes through first_set.
 */
#include "vonu/crash/options.hpp"

#include <vonu/build_settings.hpp>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vonu::crash {
namespace {

// The first of `names` that is set and not empty.
std::optional<std::string> first_set(const EnvironmentLookup& lookup,
                                     std::initializer_list<std::string_view> names) {
    // Names are tried in the order given, so "HTTP_PROXY" wins over "http_proxy" when both are
    // set.
    for (const std::string_view name : names) {
        if (auto value = lookup(name); value && !value->empty()) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> process_environment(std::string_view name) {
    const std::string key(name);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read at start-up, before other threads change the environment.
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

// A field the caller already set is never overwritten. A SENTRY_DSN that parse_dsn rejects leaves
// dsn empty rather than failing.
void apply_environment_defaults(ClientOptions& options, const EnvironmentLookup& lookup) {
    if (!options.dsn) {
        if (auto text = first_set(lookup, {"SENTRY_DSN"})) {
            if (auto parsed = parse_dsn(*text)) {
                options.dsn = std::move(*parsed);
            }
        }
    }
    if (!options.release) {
        options.release = first_set(lookup, {"SENTRY_RELEASE"});
    }
    if (!options.environment) {
        options.environment = first_set(lookup, {"SENTRY_ENVIRONMENT"});
    }
    if (!options.http_proxy) {
        options.http_proxy = first_set(lookup, {"HTTP_PROXY", "http_proxy"});
    }
    if (!options.https_proxy) {
        options.https_proxy = first_set(lookup, {"HTTPS_PROXY", "https_proxy"});
        // With neither HTTPS variable set, HTTPS traffic falls back to the HTTP proxy, which may
        // itself be unset.
        if (!options.https_proxy) {
            options.https_proxy = options.http_proxy;
        }
    }
}

// Tries an absolute XDG_CACHE_HOME first, then HOME, then the home directory from the password
// database. For example HOME=/home/u gives /home/u/.cache/<identifier>. A relative cache directory
// is passed over, and a relative home gives nullopt.
std::optional<std::filesystem::path> default_crash_directory(const EnvironmentLookup& lookup) {
    const std::filesystem::path identifier{std::string(vonu::settings::identifier)};
    if (auto cache = first_set(lookup, {"XDG_CACHE_HOME"})) {
        const std::filesystem::path base(*cache);
        if (base.is_absolute()) {
            return base / identifier;
        }
    }
    std::optional<std::string> home = first_set(lookup, {"HOME"});
    if (!home) {
        // Scratch space for getpwuid_r's strings. If it is too small the call fails, and the
        // lookup is skipped as if no entry were found.
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
            home = std::string(found->pw_dir);
        }
    }
    if (!home || !std::filesystem::path(*home).is_absolute()) {
        return std::nullopt;
    }
    return std::filesystem::path(*home) / ".cache" / identifier;
}

} // namespace vonu::crash

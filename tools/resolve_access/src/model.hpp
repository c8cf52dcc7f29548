// What the resolver reads and what it writes: the manifests as declared, and the resolved
// tables before they become C++ source.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vonu::tools::resolve_access {

// A fault in the data; the tool prints it and fails the build.
class DataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Permission {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<nlohmann::json>> allowed_scope;
    std::optional<std::vector<nlohmann::json>> denied_scope;
};

struct Manifest {
    std::string key;
    std::map<std::string, Permission> permissions;
    // Absent when the plugin offers no default set; present and empty when it grants nothing.
    std::optional<std::vector<std::string>> default_members;
};

using Manifests = std::map<std::string, Manifest>;

struct Grant {
    // Absent for a local grant; the remote URL pattern otherwise.
    std::optional<std::string> remote_url;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::optional<std::uint64_t> scope_id;
};

struct Scope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct Resolved {
    std::map<std::string, std::vector<Grant>> allowed_grants;
    std::map<std::string, std::vector<Grant>> denied_grants;
    std::map<std::uint64_t, Scope> command_scopes;
    std::map<std::string, Scope> global_scopes;
};

} // namespace vonu::tools::resolve_access

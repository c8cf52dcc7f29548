// Plugin permission manifests: which permissions each plugin declares, and the table of all of
// them keyed by plugin key ("http", "core:window", ...).
//
// Ordering: every map here is ordered by its text keys as unsigned bytes, a key that is a prefix
// of another first (std::string's own ordering), and looked up exactly and case-sensitively.
//
// Threading and ownership: a ManifestTable is built once while the application context is
// assembled and only read afterwards; const member functions may run on any number of threads.
// Pointers returned by the lookups point into the table and live as long as it does.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vonu::shell::access {

struct PermissionEntry {
    // Unique within its manifest; equal to its key in PluginManifest::permissions.
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<nlohmann::json>> allowed_scope;
    std::optional<std::vector<nlohmann::json>> denied_scope;
    std::optional<std::string> description;
    std::optional<std::vector<std::uint8_t>> platforms;
    // Never 0 when present.
    std::optional<std::uint64_t> version;

    friend bool operator==(const PermissionEntry&, const PermissionEntry&) = default;
};

struct PermissionGroup {
    std::string identifier;
    std::string description;
    // In declared order: an identifier of the same manifest, or "<plugin key>:<identifier>"
    // naming a set of another manifest.
    std::vector<std::string> members;

    friend bool operator==(const PermissionGroup&, const PermissionGroup&) = default;
};

struct PluginManifest {
    // The set that "<plugin key>:default" names; absent when the plugin offers no defaults.
    std::optional<PermissionGroup> default_set;
    std::optional<nlohmann::json> scope_schema;
    std::map<std::string, PermissionEntry, std::less<>> permissions;
    std::map<std::string, PermissionGroup, std::less<>> sets;
};

// The identifier every default set is filed under.
inline constexpr std::string_view default_set_identifier = "default";

// "<plugin key>:<identifier>" split at the last colon ("core:path:default" -> "core:path",
// "default"). Nothing when the text holds no colon or either side is empty.
struct ReferenceParts {
    std::string_view plugin_key;
    std::string_view identifier;
};
std::optional<ReferenceParts> split_reference(std::string_view reference);

// What a reference names: a set, a permission, or nothing.
using ReferenceTarget = std::variant<std::monostate, const PermissionGroup*, const PermissionEntry*>;

class ManifestTable {
public:
    using Map = std::map<std::string, PluginManifest, std::less<>>;

    ManifestTable() = default;
    explicit ManifestTable(Map manifests) : m_manifests(std::move(manifests)) {}

    // The manifests in key order, for walks.
    const Map& manifests() const noexcept { return m_manifests; }
    std::size_t size() const noexcept { return m_manifests.size(); }

    // Each returns nullptr when the key, identifier or set is not in the table.
    const PluginManifest* manifest(std::string_view plugin_key) const;
    const PermissionEntry* permission(std::string_view plugin_key, std::string_view identifier) const;
    const PermissionGroup* default_set(std::string_view plugin_key) const;

    // "<plugin key>:default" names the manifest's default set, any other identifier an entry of
    // its permissions.
    ReferenceTarget resolve(std::string_view reference) const;

private:
    Map m_manifests;
};

} // namespace vonu::shell::access

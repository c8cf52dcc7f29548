/*
 * Splits "<plugin key>:<identifier>" references and resolves them against the manifests of a
 * ManifestTable. Each lookup returns a pointer into the table or nullptr, and resolve builds on
 * split_reference, default_set and permission.
 */
#include "vonu/shell/access/manifest.hpp"

namespace vonu::shell::access {

std::optional<ReferenceParts> split_reference(std::string_view reference) {
    const auto colon = reference.rfind(':');
    // Example: ":x" has its colon at 0 and "core:" has it last, so both give nothing;
    // "core:path:default" splits at the second colon.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == reference.size()) {
        return std::nullopt;
    }
    return ReferenceParts{reference.substr(0, colon), reference.substr(colon + 1)};
}

const PluginManifest* ManifestTable::manifest(std::string_view plugin_key) const {
    const auto it = m_manifests.find(plugin_key);
    return it == m_manifests.end() ? nullptr : &it->second;
}

const PermissionEntry* ManifestTable::permission(std::string_view plugin_key,
                                                 std::string_view identifier) const {
    const PluginManifest* found = manifest(plugin_key);
    if (found == nullptr) {
        return nullptr;
    }
    const auto it = found->permissions.find(identifier);
    return it == found->permissions.end() ? nullptr : &it->second;
}

const PermissionGroup* ManifestTable::default_set(std::string_view plugin_key) const {
    const PluginManifest* found = manifest(plugin_key);
    if (found == nullptr || !found->default_set) {
        return nullptr;
    }
    return &*found->default_set;
}

ReferenceTarget ManifestTable::resolve(std::string_view reference) const {
    const auto parts = split_reference(reference);
    if (!parts) {
        return std::monostate{};
    }
    // The identifier "default" is looked up only as the default set, never among permissions, and
    // no reference resolves to any other entry of `sets`.
    if (parts->identifier == default_set_identifier) {
        if (const PermissionGroup* set = default_set(parts->plugin_key)) {
            return set;
        }
        return std::monostate{};
    }
    if (const PermissionEntry* entry = permission(parts->plugin_key, parts->identifier)) {
        return entry;
    }
    return std::monostate{};
}

} // namespace vonu::shell::access

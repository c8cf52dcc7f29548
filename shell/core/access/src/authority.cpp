/*
 * Answers access checks and scope lookups from tables handed over at construction, and keeps each
 * scope once converted into a caller's typed form. Grant lookups and scope joins go through the
 * free functions of grants and scopes under m_mutex. command_slot and global_slot look up the
 * scope under that same mutex, then convert it once per type into a per-scope-id cache or one
 * shared global cache, each under its own mutex.
 */
#include "vonu/shell/access/authority.hpp"

namespace vonu::shell::access {

AccessAuthority::AccessAuthority(ManifestTable manifests, CommandPermissionTable permissions,
                                 CommandScopeTable command_scopes, GlobalScopeTable global_scopes)
    : m_manifests(std::move(manifests)), m_permissions(std::move(permissions)),
      m_command_scopes(std::move(command_scopes)), m_global_scopes(std::move(global_scopes)) {
    // One cache per scope id is made here, and no shown code adds more later, so command_slot can
    // search the cache map without m_mutex; an id absent here is never cached.
    for (const auto& [id, scope] : m_command_scopes) {
        m_command_scope_caches.try_emplace(id);
    }
}

std::expected<MatchedGrants, Error> AccessAuthority::lookup_grants(std::string_view command,
                                                                   std::string_view window_label,
                                                                   std::string_view webview_label,
                                                                   const CallOrigin& origin) const {
    const std::lock_guard lock(m_mutex);
    return access::lookup_grants(m_permissions, command, window_label, webview_label, origin);
}

std::expected<CallScope, Error> AccessAuthority::call_scope(std::span<const std::uint64_t> scope_ids,
                                                            std::string_view plugin_key) const {
    const std::lock_guard lock(m_mutex);
    return join_call_scope(m_command_scopes, m_global_scopes, scope_ids, plugin_key);
}

std::expected<AccessAuthority::ErasedValue, Error>
AccessAuthority::command_slot(std::uint64_t scope_id, std::type_index type,
                              const ErasedConvert& convert) const {
    const Scope* scope = nullptr;
    {
        const std::lock_guard lock(m_mutex);
        scope = lookup_command_scope(m_command_scopes, scope_id);
    }
    const auto cache = m_command_scope_caches.find(scope_id);
    // Both must hold: an id the table lacks fails with the same text that join_call_scope uses.
    if (scope == nullptr || cache == m_command_scope_caches.end()) {
        return std::unexpected(Error{missing_scope_message(scope_id)});
    }
    // The cache mutex is held across convert, so concurrent calls for one id wait, and after one
    // succeeds the rest get its kept value; a failed conversion is not kept, so the next call
    // converts again.
    const std::lock_guard lock(cache->second.mutex);
    if (const auto kept = cache->second.values.find(type); kept != cache->second.values.end()) {
        return kept->second;
    }
    auto value = convert(*scope);
    if (!value) {
        return std::unexpected(value.error());
    }
    cache->second.values.emplace(type, *value);
    return *value;
}

std::expected<AccessAuthority::ErasedValue, Error>
AccessAuthority::global_slot(std::string_view plugin_key, std::type_index type,
                             const ErasedConvert& convert) const {
    // A plugin key with no global scope converts an empty scope, and that result is cached under
    // the key like any other.
    static const Scope no_scope;
    const Scope* scope = nullptr;
    {
        const std::lock_guard lock(m_mutex);
        scope = lookup_global_scope(m_global_scopes, plugin_key);
    }
    if (scope == nullptr) {
        scope = &no_scope;
    }
    const std::lock_guard lock(m_global_scope_cache.mutex);
    // Keyed by plugin key and type, so each plugin's scope is converted separately for each
    // requested type; on a miss the same key is moved into the cache.
    auto key = std::make_pair(std::string(plugin_key), type);
    if (const auto kept = m_global_scope_cache.values.find(key); kept != m_global_scope_cache.values.end()) {
        return kept->second;
    }
    auto value = convert(*scope);
    if (!value) {
        return std::unexpected(value.error());
    }
    m_global_scope_cache.values.emplace(std::move(key), *value);
    return *value;
}

std::vector<std::uint64_t> AccessAuthority::command_scope_cache_ids() const {
    std::vector<std::uint64_t> ids;
    ids.reserve(m_command_scope_caches.size());
    for (const auto& [id, cache] : m_command_scope_caches) {
        ids.push_back(id);
    }
    return ids;
}

// False both for an id with no cache and for one whose scope has not yet been converted.
bool AccessAuthority::command_scope_cache_filled(std::uint64_t scope_id) const {
    const auto cache = m_command_scope_caches.find(scope_id);
    if (cache == m_command_scope_caches.end()) {
        return false;
    }
    const std::lock_guard lock(cache->second.mutex);
    return !cache->second.values.empty();
}

bool AccessAuthority::global_scope_cache_filled() const {
    const std::lock_guard lock(m_global_scope_cache.mutex);
    return !m_global_scope_cache.values.empty();
}

} // namespace vonu::shell::access

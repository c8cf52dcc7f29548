// The access authority: the shell's one holder of the manifest table, the command permission
// table and both scope tables, with a cache per scope for the form a reading plugin converts
// the scope's entries to.
//
// Threading: every member function may be called from any thread. Table lookups run under the
// authority's lock, which is released before the caller goes on with the command. Each cache has
// a lock of its own; a conversion runs under its cache's lock, so a scope is converted once even
// when its first readers arrive together. A converter must not read the cache it is filling.
//
// Ownership: the tables never change after construction. Pointers that lookup_grants returns and
// the converted values handed out stay valid as long as the authority lives.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "vonu/shell/access/error.hpp"
#include "vonu/shell/access/grants.hpp"
#include "vonu/shell/access/manifest.hpp"
#include "vonu/shell/access/scopes.hpp"

namespace vonu::shell::access {

// A call's scope in a plugin's converted form: one value per admitting grant that carries a
// scope id (grant order), and the value of the plugin's global scope (converted from two empty
// lists when the plugin has none).
template <class T>
struct ConvertedCallScope {
    std::vector<std::shared_ptr<const T>> command;
    std::shared_ptr<const T> global;
};

class AccessAuthority {
public:
    // Makes one empty cache per command scope id, in ascending order, and one for the global
    // scopes.
    AccessAuthority(ManifestTable manifests, CommandPermissionTable permissions,
                    CommandScopeTable command_scopes, GlobalScopeTable global_scopes);
    AccessAuthority(const AccessAuthority&) = delete;
    AccessAuthority& operator=(const AccessAuthority&) = delete;

    const ManifestTable& manifests() const noexcept { return m_manifests; }
    const CommandPermissionTable& permissions() const noexcept { return m_permissions; }
    const CommandScopeTable& command_scopes() const noexcept { return m_command_scopes; }
    const GlobalScopeTable& global_scopes() const noexcept { return m_global_scopes; }

    // lookup_grants over the permission table, under the authority's lock.
    std::expected<MatchedGrants, Error> lookup_grants(std::string_view command, std::string_view window_label,
                                                      std::string_view webview_label,
                                                      const CallOrigin& origin) const;

    // join_call_scope over the scope tables, under the authority's lock.
    std::expected<CallScope, Error> call_scope(std::span<const std::uint64_t> scope_ids,
                                               std::string_view plugin_key) const;

    // The converted form of one scope, made by `convert` (const Scope& -> std::expected<T, Error>)
    // on first use and kept. A failed conversion is not kept: every call that reads the scope
    // fails the same way. An id without a scope fails with missing_scope_message.
    template <class T, class Convert>
    std::expected<std::shared_ptr<const T>, Error> converted_command_scope(std::uint64_t scope_id,
                                                                           Convert&& convert) const {
        auto erased = command_slot(scope_id, typeid(T), erase<T>(std::forward<Convert>(convert)));
        if (!erased) {
            return std::unexpected(erased.error());
        }
        return std::static_pointer_cast<const T>(*erased);
    }

    template <class T, class Convert>
    std::expected<std::shared_ptr<const T>, Error> converted_global_scope(std::string_view plugin_key,
                                                                          Convert&& convert) const {
        auto erased = global_slot(plugin_key, typeid(T), erase<T>(std::forward<Convert>(convert)));
        if (!erased) {
            return std::unexpected(erased.error());
        }
        return std::static_pointer_cast<const T>(*erased);
    }

    template <class T, class Convert>
    std::expected<ConvertedCallScope<T>, Error> converted_call_scope(std::span<const std::uint64_t> scope_ids,
                                                                     std::string_view plugin_key,
                                                                     Convert&& convert) const {
        ConvertedCallScope<T> result;
        for (const std::uint64_t id : scope_ids) {
            auto value = converted_command_scope<T>(id, convert);
            if (!value) {
                return std::unexpected(value.error());
            }
            result.command.push_back(std::move(*value));
        }
        auto global = converted_global_scope<T>(plugin_key, convert);
        if (!global) {
            return std::unexpected(global.error());
        }
        result.global = std::move(*global);
        return result;
    }

    // The ids that have a cache, ascending.
    std::vector<std::uint64_t> command_scope_cache_ids() const;
    // Whether any converted form of this scope has been kept (false for an id without a cache).
    bool command_scope_cache_filled(std::uint64_t scope_id) const;
    // Whether any converted form of a global scope has been kept.
    bool global_scope_cache_filled() const;

private:
    using ErasedValue = std::shared_ptr<const void>;
    using ErasedConvert = std::function<std::expected<ErasedValue, Error>(const Scope&)>;

    struct ScopeCache {
        std::mutex mutex;
        std::map<std::type_index, ErasedValue> values;
    };
    struct GlobalScopeCache {
        std::mutex mutex;
        std::map<std::pair<std::string, std::type_index>, ErasedValue> values;
    };

    template <class T, class Convert>
    static ErasedConvert erase(Convert&& convert) {
        return [&convert](const Scope& scope) -> std::expected<ErasedValue, Error> {
            std::expected<T, Error> value = convert(scope);
            if (!value) {
                return std::unexpected(value.error());
            }
            return std::make_shared<const T>(std::move(*value));
        };
    }

    std::expected<ErasedValue, Error> command_slot(std::uint64_t scope_id, std::type_index type,
                                                   const ErasedConvert& convert) const;
    std::expected<ErasedValue, Error> global_slot(std::string_view plugin_key, std::type_index type,
                                                  const ErasedConvert& convert) const;

    mutable std::mutex m_mutex;
    ManifestTable m_manifests;
    CommandPermissionTable m_permissions;
    CommandScopeTable m_command_scopes;
    GlobalScopeTable m_global_scopes;
    mutable std::map<std::uint64_t, ScopeCache> m_command_scope_caches;
    mutable GlobalScopeCache m_global_scope_cache;
};

} // namespace vonu::shell::access

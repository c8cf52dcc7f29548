/*
 * Looks up scopes by id or plugin key and joins the scopes of a call's grants into one CallScope.
 */
#include "vonu/shell/access/scopes.hpp"

namespace vonu::shell::access {

const Scope* lookup_command_scope(const CommandScopeTable& table, std::uint64_t scope_id) {
    const auto it = table.find(scope_id);
    return it == table.end() ? nullptr : &it->second;
}

const Scope* lookup_global_scope(const GlobalScopeTable& table, std::string_view plugin_key) {
    const auto it = table.find(plugin_key);
    return it == table.end() ? nullptr : &it->second;
}

std::string missing_scope_message(std::uint64_t scope_id) {
    return "missing command scope for key " + std::to_string(scope_id);
}

std::expected<CallScope, Error> join_call_scope(const CommandScopeTable& command_scopes,
                                                const GlobalScopeTable& global_scopes,
                                                std::span<const std::uint64_t> scope_ids,
                                                std::string_view plugin_key) {
    CallScope joined;
    // Example: ids {3, 1} give scope 3's allow entries followed by scope 1's, and the same for
    // deny. The first id missing from the table fails the whole join, with no partial result.
    for (const std::uint64_t id : scope_ids) {
        const Scope* scope = lookup_command_scope(command_scopes, id);
        if (scope == nullptr) {
            return std::unexpected(Error{missing_scope_message(id)});
        }
        joined.allow.insert(joined.allow.end(), scope->allow.begin(), scope->allow.end());
        joined.deny.insert(joined.deny.end(), scope->deny.begin(), scope->deny.end());
    }
    // Copied rather than referenced, so the CallScope stands on its own; with no global scope for
    // the key, both global lists stay empty.
    if (const Scope* global = lookup_global_scope(global_scopes, plugin_key)) {
        joined.global = *global;
    }
    return joined;
}

} // namespace vonu::shell::access

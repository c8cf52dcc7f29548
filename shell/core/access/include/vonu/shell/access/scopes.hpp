// Command scopes: which targets (URLs to fetch, URLs to open) a command may act on.
//
// The tables keep scope entries as JSON values and do not interpret them; each plugin that reads
// a scope converts the entries into its own form (see AccessAuthority for the cache of that form).
//
// Threading: the tables are built once and only read afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vonu/shell/access/error.hpp"

namespace vonu::shell::access {

using ScopeEntry = nlohmann::json;

struct Scope {
    std::vector<ScopeEntry> allow;
    std::vector<ScopeEntry> deny;

    friend bool operator==(const Scope&, const Scope&) = default;
};

// Scope id (counted from 1) to scope, ascending.
using CommandScopeTable = std::map<std::uint64_t, Scope>;
// Plugin key to the scope that applies to every scope-reading call of that plugin.
using GlobalScopeTable = std::map<std::string, Scope, std::less<>>;

// nullptr when the id or key has no entry. An absent global scope reads as two empty lists.
const Scope* lookup_command_scope(const CommandScopeTable& table, std::uint64_t scope_id);
const Scope* lookup_global_scope(const GlobalScopeTable& table, std::string_view plugin_key);

// What a scope-reading command receives: the allow and deny lists of the scopes of the grants
// that admitted it, joined in grant order, and separately the global scope of its plugin key.
// The command applies the union of `allow` and `global.allow`, and of `deny` and `global.deny`.
struct CallScope {
    std::vector<ScopeEntry> allow;
    std::vector<ScopeEntry> deny;
    Scope global;

    friend bool operator==(const CallScope&, const CallScope&) = default;
};

// The text a call fails with when a grant names a scope id the table does not hold.
std::string missing_scope_message(std::uint64_t scope_id);

// `scope_ids` are those of the admitting grants, in grant order (scope_ids_of).
std::expected<CallScope, Error> join_call_scope(const CommandScopeTable& command_scopes,
                                                const GlobalScopeTable& global_scopes,
                                                std::span<const std::uint64_t> scope_ids,
                                                std::string_view plugin_key);

} // namespace vonu::shell::access

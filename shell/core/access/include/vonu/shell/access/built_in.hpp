// The tables compiled into the program: resolved at build time from the manifests and the access
// profile under config/access. Defined by the target `vonu_access_tables`; link it to use them.
//
// Each function builds a fresh value from constants (no parsing, no I/O) and may be called from
// any thread. A window pattern that does not parse ends start-up with a panic; the build tool
// refuses such a profile, so the built-in tables never do.
#pragma once

#include <memory>

#include "vonu/shell/access/authority.hpp"
#include "vonu/shell/access/grants.hpp"
#include "vonu/shell/access/manifest.hpp"
#include "vonu/shell/access/scopes.hpp"

namespace vonu::shell::access {

ManifestTable make_manifest_table();
CommandPermissionTable make_command_permission_table();
CommandScopeTable make_command_scope_table();
GlobalScopeTable make_global_scope_table();

// The manifest table, the command permission table, both scope tables and then the authority
// with its empty caches, in that order.
std::shared_ptr<AccessAuthority> make_access_authority();

} // namespace vonu::shell::access

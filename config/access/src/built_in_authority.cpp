/*
 * Builds the shared access authority from the four built-in tables (manifests, command
 * permissions, per-command scopes and global scopes), each made by its own factory and moved into
 * the authority.
 */
#include "vonu/shell/access/built_in.hpp"

#include <utility>

namespace vonu::shell::access {

std::shared_ptr<AccessAuthority> make_access_authority() {
    ManifestTable manifests = make_manifest_table();
    CommandPermissionTable permissions = make_command_permission_table();
    CommandScopeTable command_scopes = make_command_scope_table();
    GlobalScopeTable global_scopes = make_global_scope_table();
    return std::make_shared<AccessAuthority>(std::move(manifests), std::move(permissions),
                                             std::move(command_scopes), std::move(global_scopes));
}

} // namespace vonu::shell::access

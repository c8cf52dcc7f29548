#include "access_check.hpp"

#include "vonu/shell/access/authority.hpp"

namespace vonu::shell::detail {

Result<std::vector<std::uint64_t>> check_access(const AppState& state, const std::string& command,
                                                const Caller& caller) {
    if (!state.context.access) {
        // Without an authority nothing is granted; application commands still pass unlooked.
        if (!command.starts_with(access::plugin_command_prefix)) {
            return std::vector<std::uint64_t>{};
        }
        return fail(access::refusal_message(command));
    }
    const auto origin = caller.local ? access::CallOrigin::local() : access::CallOrigin::remote(caller.origin);
    auto grants = state.context.access->lookup_grants(command, caller.window_label, caller.webview_label, origin);
    if (!grants) {
        return fail(grants.error().message);
    }
    return access::scope_ids_of(*grants);
}

} // namespace vonu::shell::detail

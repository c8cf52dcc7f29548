/*
 * Decides which grants of a CommandPermissionTable admit a command called from a given window, web
 * view and origin. lookup_grants lets some commands through with no grants, refuses denied or
 * unlisted ones, and then keeps each allowed grant whose context and labels match. scope_ids_of
 * turns the kept grants into the scope ids that join_call_scope expects.
 */
#include "vonu/shell/access/grants.hpp"

#include <algorithm>

namespace vonu::shell::access {

namespace {

bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
    return std::ranges::any_of(patterns, [label](const LabelPattern& p) { return p.matches(label); });
}

} // namespace

std::expected<GrantContext, Error> GrantContext::remote(std::string url_pattern) {
    auto pattern = LabelPattern::parse(std::move(url_pattern));
    if (!pattern) {
        return std::unexpected(pattern.error());
    }
    GrantContext context;
    context.m_remote_url = std::move(*pattern);
    return context;
}

bool GrantContext::matches(const CallOrigin& origin) const noexcept {
    // A context without a remote URL admits only local origins; one with a URL pattern admits only
    // non-local origins whose whole URL matches it, with * as the only wildcard.
    if (!m_remote_url) {
        return origin.is_local();
    }
    return !origin.is_local() && m_remote_url->matches(origin.url());
}

std::string refusal_message(std::string_view command) {
    std::string message = "Command ";
    message += command;
    message += " not allowed by ACL";
    return message;
}

std::expected<MatchedGrants, Error> lookup_grants(const CommandPermissionTable& table,
                                                  std::string_view command, std::string_view window_label,
                                                  std::string_view webview_label, const CallOrigin& origin) {
    // When covers_app_commands is false, a command without the plugin prefix succeeds with no
    // grants, before any deny check; the channel data command does likewise next.
    if (!table.covers_app_commands && !command.starts_with(plugin_command_prefix)) {
        return MatchedGrants{};
    }
    if (command == channel_data_command) {
        return MatchedGrants{};
    }
    // Deny is checked before allow, so a command listed in both is refused.
    if (table.denied_grants.contains(command)) {
        return std::unexpected(Error{refusal_message(command)});
    }
    const auto allowed = table.allowed_grants.find(command);
    if (allowed == table.allowed_grants.end()) {
        return std::unexpected(Error{refusal_message(command)});
    }
    MatchedGrants matched;
    for (const CommandGrant& grant : allowed->second) {
        if (grant.context.matches(origin) &&
            (any_matches(grant.webviews, webview_label) || any_matches(grant.windows, window_label))) {
            matched.push_back(&grant);
        }
    }
    // A command that is allowed but has no grant fitting this origin and these labels gets the
    // same refusal as an unlisted one.
    if (matched.empty()) {
        return std::unexpected(Error{refusal_message(command)});
    }
    return matched;
}

std::vector<std::uint64_t> scope_ids_of(const MatchedGrants& grants) {
    std::vector<std::uint64_t> ids;
    // Grants without a scope id add nothing; order is kept, and two grants with the same id give
    // it twice.
    for (const CommandGrant* grant : grants) {
        if (grant->scope_id) {
            ids.push_back(*grant->scope_id);
        }
    }
    return ids;
}

} // namespace vonu::shell::access

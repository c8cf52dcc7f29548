// The command permission table: which plugin commands the page may call, from which windows and
// web views, and from which kind of page; and the lookup the command dispatch runs before every
// page-to-shell call.
//
// Threading and ownership: the table is built once while the application context is assembled
// and only read afterwards. lookup_grants returns pointers into the table; they stay valid as
// long as the table lives (in the running shell: until the process ends).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vonu/shell/access/error.hpp"
#include "vonu/shell/access/label_pattern.hpp"

namespace vonu::shell::access {

// Where a page-to-shell call comes from, as the shell decided from the web engine's report:
// a page of the application's own front end, or any other page with its URL.
class CallOrigin {
public:
    static CallOrigin local() { return CallOrigin(true, {}); }
    static CallOrigin remote(std::string url) { return CallOrigin(false, std::move(url)); }

    bool is_local() const noexcept { return m_local; }
    // The page's URL as text; empty for a local call.
    const std::string& url() const noexcept { return m_url; }

private:
    CallOrigin(bool local, std::string url) : m_local(local), m_url(std::move(url)) {}

    bool m_local;
    std::string m_url;
};

// Which pages a grant admits: the application's own pages only, or remote pages whose URL a
// pattern accepts.
class GrantContext {
public:
    static GrantContext local() { return GrantContext(); }
    // The pattern is a wildcard over the page URL's whole text (see LabelPattern). The built-in
    // profile holds no remote grant, so this plain text match is all the table needs; a profile
    // that grants remote pages would want URL Pattern matching here instead.
    static std::expected<GrantContext, Error> remote(std::string url_pattern);

    bool is_local() const noexcept { return !m_remote_url.has_value(); }
    // The remote URL pattern; nullptr for a local context.
    const LabelPattern* remote_url_pattern() const noexcept {
        return m_remote_url ? &*m_remote_url : nullptr;
    }
    bool matches(const CallOrigin& origin) const noexcept;

    friend bool operator==(const GrantContext&, const GrantContext&) = default;

private:
    GrantContext() = default;

    std::optional<LabelPattern> m_remote_url;
};

struct CommandGrant {
    GrantContext context;
    std::vector<LabelPattern> windows;
    std::vector<LabelPattern> webviews;
    // Names an entry of the command scope table; set only on grants of commands that read one.
    std::optional<std::uint64_t> scope_id;

    friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

// Command key ("plugin:window|show") to its grants, in byte order of the keys.
using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct CommandPermissionTable {
    GrantMap allowed_grants;
    GrantMap denied_grants;
    // Whether application commands (names without the "plugin:" prefix) are looked up too.
    bool covers_app_commands = false;
};

// The prefix of every plugin command key.
inline constexpr std::string_view plugin_command_prefix = "plugin:";

// The shell's internal command that hands a page the data of a channel. Plugin names are made
// of lower-case letters, hyphens, underscores and colons, so no plugin can register a command
// under this name.
inline constexpr std::string_view channel_data_command = "plugin:Internal|fetch_channel_data";

// The text a refused call fails with.
std::string refusal_message(std::string_view command);

// The grants that admitted a call, in table order; empty for calls that need no lookup.
using MatchedGrants = std::vector<const CommandGrant*>;

// Decides one page-to-shell call. `command` is the name as the page sent it (the full command
// key for a plugin command). Refusal carries refusal_message(command).
std::expected<MatchedGrants, Error> lookup_grants(const CommandPermissionTable& table,
                                                  std::string_view command, std::string_view window_label,
                                                  std::string_view webview_label, const CallOrigin& origin);

// The scope ids of the matched grants that carry one, in grant order.
std::vector<std::uint64_t> scope_ids_of(const MatchedGrants& grants);

} // namespace vonu::shell::access

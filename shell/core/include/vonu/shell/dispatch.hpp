// Page-to-shell call decoding shared by the dispatcher and its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vonu::shell {

// The command named by an ipc request address ("ipc://localhost/<percent-encoded command>").
std::optional<std::string> command_from_ipc_uri(std::string_view uri);

// "plugin:<name>|<command>" -> {name, command}; nothing for other texts.
struct PluginCommand {
    std::string_view plugin;
    std::string_view command;
};
std::optional<PluginCommand> split_plugin_command(std::string_view command);

// Largest request body the channel accepts.
inline constexpr std::size_t max_ipc_body = 32u * 1024u * 1024u;

} // namespace vonu::shell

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

// Deepest nesting of arrays and objects that the channel accepts in a call's arguments (and the
// store in its files). A size limit does not bound depth, and code that walks a value recursively
// (copying, comparing or writing it) runs out of stack on a deep one; such values are refused
// before anything parses them.
inline constexpr std::size_t max_json_depth = 128;

// Whether the JSON text `text` nests arrays and objects deeper than `limit`. One pass over the
// bytes with a counter, no stack; brackets inside strings do not count. It checks nothing else:
// malformed text is the parser's to refuse.
bool json_nests_deeper_than(std::string_view text, std::size_t limit);

} // namespace vonu::shell

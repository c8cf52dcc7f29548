/*
 * Turns a page's request on the ipc scheme into a command call. handle_ipc checks the request in a
 * fixed order: method, invoke key, command from the URI, window, document header, body size, JSON
 * nesting and parse, then check_access. The first failure is answered with a JSON error, and every
 * answer passes through finish, which echoes the caller's origin. A call that passes becomes an
 * Invocation whose reply sends byte results as octet-stream and anything else as JSON, with 200
 * for success and 400 otherwise. Commands of the form plugin:name|rest go to the first plugin with
 * that name, and all other commands go to invoke_handler.
 */
#include <algorithm>

#include "app_state.hpp"
#include "vonu/shell/dispatch.hpp"

#include "access_check.hpp"

namespace vonu::shell {

std::optional<std::string> command_from_ipc_uri(std::string_view uri) {
    constexpr std::string_view prefix = "ipc://localhost/";
    if (!uri.starts_with(prefix)) {
        return std::nullopt;
    }
    std::string_view encoded = uri.substr(prefix.size());
    if (auto end = encoded.find_first_of("?#"); end != std::string_view::npos) {
        encoded = encoded.substr(0, end);
    }
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::string command;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%') {
            // An escape needs two more characters; in "a%4" the percent is at 1 and 1 + 2 is not
            // below the size 3, so it is refused instead of being read past the end.
            if (i + 2 >= encoded.size()) {
                return std::nullopt;
            }
            const int high = hex(encoded[i + 1]);
            const int low = hex(encoded[i + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            // Decoded bytes are taken as they are, so %00 or %2F becomes a NUL or a slash inside
            // the command.
            command += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            command += encoded[i];
        }
    }
    if (command.empty()) {
        return std::nullopt;
    }
    return command;
}

// Splits plugin:fs|read into plugin fs and command read. A missing bar, an empty plugin name or an
// empty command gives nothing.
std::optional<PluginCommand> split_plugin_command(std::string_view command) {
    constexpr std::string_view prefix = "plugin:";
    if (!command.starts_with(prefix)) {
        return std::nullopt;
    }
    command.remove_prefix(prefix.size());
    const auto bar = command.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == command.size()) {
        return std::nullopt;
    }
    return PluginCommand{command.substr(0, bar), command.substr(bar + 1)};
}

// Scans brackets outside string literals to tell whether nesting passes limit without parsing;
// with limit 1, [[1]] returns true at its second bracket. Escaped quotes inside strings do not end
// them, and closers with no opener leave the depth at zero so later openers do not count from
// below it. Text that is unbalanced or otherwise invalid is left for the parser to reject.
bool json_nests_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth > limit) {
                return true;
            }
            break;
        case ']':
        case '}':
            if (depth > 0) {
                --depth;
            }
            break;
        default:
            break;
        }
    }
    return false;
}

namespace detail {
namespace {

// Error messages passed here become JSON string values in a body labeled application/json with the
// given status.
SchemeResponse json_response(int status, const nlohmann::json& value) {
    const std::string text = script_json(value);
    return SchemeResponse{.status = status,
                          .content_type = "application/json",
                          .headers = {},
                          .body = std::vector<std::uint8_t>(text.begin(), text.end())};
}

} // namespace

// Each early return answers through finish, and a call that passes every check is answered only
// through the reply given to its Invocation.
void AppState::handle_ipc(SchemeRequest request, SchemeResponder respond) {
    // The channel answers any origin so that a refused caller can read why; whether a call is
    // allowed is decided below from the engine's view of the caller.
    std::string origin;
    if (auto it = request.headers.find("origin"); it != request.headers.end()) {
        origin = it->second;
    }
    // Every response, errors included, goes through finish so that it carries the caller's origin
    // and Vary: Origin; with no origin header neither is added.
    auto finish = [respond = std::move(respond), origin](SchemeResponse response) {
        if (!origin.empty()) {
            response.headers["Access-Control-Allow-Origin"] = origin;
            response.headers["Vary"] = "Origin";
        }
        respond(std::move(response));
    };
    // A preflight is answered before the key check because browsers send it without custom
    // headers; it allows POST with the three headers a call uses and may be cached for 600
    // seconds.
    if (request.method == "OPTIONS") {
        SchemeResponse preflight{.status = 204, .content_type = "text/plain", .headers = {}, .body = {}};
        preflight.headers["Access-Control-Allow-Methods"] = "POST";
        preflight.headers["Access-Control-Allow-Headers"] = "Content-Type, Vonu-Invoke-Key, Vonu-Document";
        preflight.headers["Access-Control-Max-Age"] = "600";
        finish(std::move(preflight));
        return;
    }
    if (request.method != "POST") {
        finish(json_response(405, "page-to-shell calls must be POST requests"));
        return;
    }
    auto key = request.headers.find("vonu-invoke-key");
    // An absent header is refused the same way as a key that differs from invoke_key.
    if (key == request.headers.end() || key->second != invoke_key) {
        finish(json_response(403, "the call carries no valid invoke key"));
        return;
    }
    auto command = command_from_ipc_uri(request.uri);
    if (!command) {
        finish(json_response(400, "the call names no command"));
        return;
    }
    auto window_label = label_of(request.window);
    if (!window_label) {
        finish(json_response(400, "the call comes from no known window"));
        return;
    }
    std::string document;
    if (auto it = request.headers.find("vonu-document"); it != request.headers.end()) {
        document = it->second;
    }
    // It is written into scripts run in the page, so only the bridge's own form is taken.
    if (document.size() > 64 || !std::ranges::all_of(document, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) {
        finish(json_response(400, "the call names its document wrongly"));
        return;
    }
    // webview_label takes the window's label. local is true only for the asset origin or, when one
    // is set, the dev origin, so an empty dev_origin never matches a request that has no origin
    // header.
    Caller caller{.window_label = *window_label,
                  .webview_label = *window_label,
                  .local = origin == asset_origin || (!dev_origin.empty() && origin == dev_origin),
                  .origin = origin,
                  .document = std::move(document)};
    // The size limit is checked before any parsing, so an oversized body is never scanned.
    if (request.body.size() > max_ipc_body) {
        finish(json_response(413, "the call's arguments are too large"));
        return;
    }
    InvokeBody body;
    std::string content_type;
    if (auto it = request.headers.find("content-type"); it != request.headers.end()) {
        content_type = it->second;
    }
    // Only bodies labeled application/json, including ones with a charset suffix, are parsed; any
    // other or missing type passes the raw bytes on as the arguments.
    if (content_type.starts_with("application/json")) {
        const std::string_view text(reinterpret_cast<const char*>(request.body.data()), request.body.size());
        // The nesting scan runs first so the parser never sees text nested deeper than
        // max_json_depth.
        if (json_nests_deeper_than(text, max_json_depth)) {
            finish(json_response(400, "the call's arguments nest deeper than " + std::to_string(max_json_depth) +
                                          " levels"));
            return;
        }
        // With exceptions turned off, bad JSON yields a discarded value instead of throwing.
        auto parsed = nlohmann::json::parse(request.body.begin(), request.body.end(), nullptr, false);
        if (parsed.is_discarded()) {
            finish(json_response(400, "the call's arguments are not valid JSON"));
            return;
        }
        body = std::move(parsed);
    } else {
        body = std::move(request.body);
    }

    // Access is decided from the command name and the caller before any handler sees the call; its
    // error message goes back as a 400.
    auto access = check_access(*this, *command, caller);
    if (!access) {
        finish(json_response(400, access.error().message));
        return;
    }
    // Both kinds of result map success to 200 and rejection to 400.
    auto reply = [finish = std::move(finish)](bool ok, InvokeResponse value) mutable {
        if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value)) {
            finish(SchemeResponse{.status = ok ? 200 : 400,
                                  .content_type = "application/octet-stream",
                                  .headers = {},
                                  .body = std::move(*bytes)});
        } else {
            finish(json_response(ok ? 200 : 400, std::get<nlohmann::json>(value)));
        }
    };
    Invocation call(*command, std::move(body), std::move(caller), std::move(*access), std::move(reply));
    auto app = handle();

    // Names without the plugin: prefix, and malformed ones such as plugin:fs with no bar, go to
    // the app's invoke handler when one is set.
    auto plugin_command = split_plugin_command(*command);
    if (!plugin_command) {
        if (invoke_handler) {
            invoke_handler(app, std::move(call));
        } else {
            call.reject(nlohmann::json("command " + *command + " not found"));
        }
        return;
    }
    // Core plugins are searched first, so a core plugin shadows another plugin of the same name;
    // the first match takes the call and ends the search.
    for (auto* list : {&core_plugins, &plugins}) {
        for (auto& plugin : *list) {
            if (plugin->name() == plugin_command->plugin) {
                plugin->invoke(app, std::move(call));
                return;
            }
        }
    }
    // An unknown plugin is rejected through the call itself, so the page gets a 400 with this
    // message as a JSON string.
    call.reject(nlohmann::json("plugin " + std::string(plugin_command->plugin) + " not found"));
}

} // namespace detail
} // namespace vonu::shell

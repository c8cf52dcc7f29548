// The "opener" plugin: hands mail, telephone and web links to the desktop's applications and shows
// files in the file manager. Launching may wait on D-Bus, so it runs on the async runtime.
#include <fnmatch.h>

#include <filesystem>
#include <iostream>
#include <set>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "vonu/shell/plugins/http_opener.hpp"
#include "vonu/shell/plugins/plugins.hpp"

namespace vonu::shell::plugins {
namespace {

using nlohmann::json;

// Allow and deny lists of glob patterns, each compared against the whole URL text; one of these is
// built for every scope that applies to a call.
struct GlobScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

// Each entry must be an object with a string "url", and the first bad entry fails the whole list.
// Patterns holding a NUL are refused because fnmatch stops reading at it, so the pattern would be
// judged by its first part only.
std::expected<std::vector<std::string>, access::Error>
read_globs(const std::vector<access::ScopeEntry>& entries) {
    std::vector<std::string> globs;
    for (const auto& entry : entries) {
        if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string()) {
            return std::unexpected(access::Error{"invalid opener scope entry: " + entry.dump()});
        }
        auto text = entry["url"].get<std::string>();
        if (text.find('\0') != std::string::npos) {
            return std::unexpected(access::Error{"invalid glob pattern in opener scope: " + entry.dump()});
        }
        globs.push_back(std::move(text));
    }
    return globs;
}

// Serves as the converter handed to converted_call_scope. The allow list is read first, so when
// both lists are bad, the allow list's error is the one reported.
std::expected<GlobScope, access::Error> convert_scope(const access::Scope& scope) {
    auto allow = read_globs(scope.allow);
    if (!allow) {
        return std::unexpected(allow.error());
    }
    auto deny = read_globs(scope.deny);
    if (!deny) {
        return std::unexpected(deny.error());
    }
    return GlobScope{std::move(*allow), std::move(*deny)};
}

// Without flags fnmatch compares case-sensitively and lets "*" cross "/" and leading dots.
bool glob_matches(const std::string& glob, const std::string& text) {
    // fnmatch gives 0 only on a match. Its error result counts as no match, which leaves an
    // unusable allow pattern admitting nothing.
    return fnmatch(glob.c_str(), text.c_str(), 0) == 0;
}

// Deleters that let unique_ptr free GLib objects and errors on every return path, including early
// failures.
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using OwnedText = std::unique_ptr<gchar, GFree>;

// Takes ownership of the error and frees it here. A null error, from a call that failed without
// setting one, becomes "unknown error".
std::string take_message(GError* raw) {
    ErrorPtr error(raw);
    return error ? std::string(error->message) : std::string("unknown error");
}

// Launches with no launch context. A GLib failure is turned into a message naming the URI.
Result<> launch_default(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        return fail("Failed to open " + uri + ": " + take_message(error));
    }
    return {};
}

// `with` must name an installed desktop application (its desktop file id, with or without
// ".desktop") that declares the URL's scheme among the types it handles. Programs on PATH, paths
// and command lines are refused: the page's text must not choose what runs or with which
// arguments, and the desktop's own launching starts the application as its entry says.
Result<GObjectPtr<GDesktopAppInfo>> handler_for(const std::string& uri, const std::string& with) {
    // Every refusal reads the same, so the caller cannot tell which check failed.
    const auto refused = [&] { return fail("Not allowed to open url " + uri + " with " + with); };
    const auto colon = uri.find(':');
    // The scheme is the text before the first colon, so "mailto:a@b" wants
    // "x-scheme-handler/mailto". A URL with no colon has no scheme to match and is refused.
    if (with.empty() || with.find('/') != std::string::npos || colon == std::string::npos) {
        return refused();
    }
    const std::string wanted = "x-scheme-handler/" + uri.substr(0, colon);
    // For with = "viewer", "viewer" is skipped for lacking the suffix and "viewer.desktop" is
    // loaded. For with = "viewer.desktop" that file is tried first, then "viewer.desktop.desktop".
    for (const auto& id : {with, with + ".desktop"}) {
        if (!id.ends_with(".desktop")) {
            continue;
        }
        // An id with no installed entry yields null, and the next candidate is tried.
        GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new(id.c_str()));
        if (!info) {
            continue;
        }
        // An entry may declare no types at all, in which case the list is null.
        const char* const* types = g_app_info_get_supported_types(G_APP_INFO(info.get()));
        for (; types != nullptr && *types != nullptr; ++types) {
            // The comparison ignores case, so a URL written "MAILTO:..." still matches
            // "x-scheme-handler/mailto".
            if (g_ascii_strcasecmp(*types, wanted.c_str()) == 0) {
                return info;
            }
        }
        // The first entry that loads decides: if it lacks the scheme, the other candidate is not
        // tried.
        return refused();
    }
    return refused();
}

Result<> launch_with(const std::string& uri, const std::string& with) {
    auto info = handler_for(uri, with);
    if (!info) {
        return std::unexpected(info.error());
    }
    // A one-node list with null links. The node points into uri's buffer, which outlives the
    // launch call because uri is a reference parameter.
    GList uris{};
    uris.data = const_cast<gchar*>(uri.c_str());
    GError* error = nullptr;
    if (!g_app_info_launch_uris(G_APP_INFO(info->get()), &uris, nullptr, &error)) {
        return fail("Failed to open " + uri + " with " + with + ": " + take_message(error));
    }
    return {};
}

// Reads a non-null "path" in preference to "paths". The result is never empty, and each entry is
// an absolute path that exists.
Result<std::vector<std::string>> read_paths(const Invocation& call) {
    const auto& args = call.args();
    const auto command = std::string(call.command_name());
    std::vector<std::string> paths;
    if (args.is_object() && args.contains("path") && !args["path"].is_null()) {
        if (!args["path"].is_string()) {
            return fail(invalid_args_message(command, "path", "expected a string"));
        }
        paths.push_back(args["path"].get<std::string>());
    } else if (args.is_object() && args.contains("paths") && args["paths"].is_array()) {
        for (const auto& path : args["paths"]) {
            if (!path.is_string()) {
                return fail(invalid_args_message(command, "paths", "expected an array of strings"));
            }
            paths.push_back(path.get<std::string>());
        }
    } else {
        return fail(invalid_args_message(command, "path", "missing field `path` or `paths`"));
    }
    if (paths.empty()) {
        return fail(invalid_args_message(command, "paths", "no path given"));
    }
    for (const auto& path : paths) {
        // Requiring a leading '/' also makes g_filename_to_uri accept the path later, since it
        // takes only absolute names.
        if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
            return fail("path is not absolute: " + path);
        }
        // symlink_status does not follow links, so a dangling symlink counts as existing. On an
        // error the status reads as not found, and the path is refused.
        std::error_code error;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
            return fail("path does not exist: " + path);
        }
    }
    return paths;
}

Result<std::string> file_uri(const std::string& path) {
    GError* error = nullptr;
    OwnedText uri(g_filename_to_uri(path.c_str(), nullptr, &error));
    if (!uri) {
        return fail("Failed to reveal " + path + ": " + take_message(error));
    }
    return std::string(uri.get());
}

// All paths are converted to URIs first, so one bad path fails the call before anything is shown.
Result<> show_items(const std::vector<std::string>& paths) {
    std::vector<std::string> uris;
    for (const auto& path : paths) {
        auto uri = file_uri(path);
        if (!uri) {
            return std::unexpected(uri.error());
        }
        uris.push_back(std::move(*uri));
    }
    GError* error = nullptr;
    // A failure here leaves bus null and error set. Both cases fall through to the folder fallback
    // below.
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (bus) {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        for (const auto& uri : uris) {
            g_variant_builder_add(&list, "s", uri.c_str());
        }
        // Waits at most 5000 ms. The floating variant from g_variant_new is consumed by the call.
        // The empty string is the startup id argument.
        GVariant* reply = g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &list, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (reply != nullptr) {
            g_variant_unref(reply);
            return {};
        }
    }
    // The error from either the bus lookup or the call is dropped unreported, because the fallback
    // still gets a chance.
    if (error != nullptr) {
        g_error_free(error);
    }
    // No file manager on the bus: open the folders that hold the items instead.
    std::set<std::string> folders;
    // The set removes repeats, so "/d/a.txt" and "/d/b.txt" open the folder "/d" only once.
    for (const auto& path : paths) {
        folders.insert(std::filesystem::path(path).parent_path().string());
    }
    for (const auto& folder : folders) {
        auto uri = file_uri(folder);
        if (!uri) {
            return std::unexpected(uri.error());
        }
        // Stops at the first folder that fails to open; folders opened before it stay open.
        if (auto opened = launch_default(*uri); !opened) {
            return opened;
        }
    }
    return {};
}

class OpenerPlugin final : public Plugin {
public:
    std::string_view name() const override { return "opener"; }

    // Commands other than these two are rejected with the command's full name.
    void invoke(AppHandle app, Invocation call) override {
        const auto command = call.command_name();
        if (command == "open_url") {
            open_url(app, std::move(call));
        } else if (command == "reveal_item_in_dir") {
            reveal(app, std::move(call));
        } else {
            call.reject(json("unknown command " + call.command()));
        }
    }

    // A link the user followed out of one of the app's windows goes to the desktop's default
    // application, under the same scope as the page's own requests to open links.
    void on_link_leaving_app(AppHandle app, const Window& /*window*/, const std::string& url) override {
        // The application may have no access authority, and then the link is not opened.
        const auto& authority = app.context().access;
        // Followed links carry no call scope ids and no `with`, so only the command-independent
        // scope parts and plain default opening apply.
        if (!authority || !check_open_scope(*authority, {}, url, std::nullopt)) {
            return;
        }
        // There is no page call to answer here, so a launch failure only reaches stderr.
        app.spawn([url] {
            if (auto opened = launch_default(url); !opened) {
                std::cerr << "warning: " << opened.error().message << "\n";
            }
        });
    }

private:
    // Arguments and scope are checked on the calling thread, so a refusal answers at once. Only an
    // admitted launch goes to the async runtime.
    static void open_url(AppHandle app, Invocation call) {
        const auto& args = call.args();
        const auto command = std::string(call.command_name());
        if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) {
            call.reject(json(invalid_args_message(command, "url", "expected a string")));
            return;
        }
        auto url = args["url"].get<std::string>();
        std::optional<std::string> with;
        // A missing or null "with" means the desktop's default application.
        if (args.contains("with") && !args["with"].is_null()) {
            if (!args["with"].is_string()) {
                call.reject(json(invalid_args_message(command, "with", "expected a string")));
                return;
            }
            with = args["with"].get<std::string>();
        }
        const auto& authority = app.context().access;
        // Starts out as a refusal, so an application without an access authority refuses every
        // URL.
        Result<> admitted =
            fail("Not allowed to open url " + url + (with ? " with " + *with : std::string()));
        if (authority) {
            admitted = check_open_scope(*authority, call.scope_ids(), url,
                                        with ? std::optional<std::string_view>(*with) : std::nullopt);
        }
        if (!admitted) {
            call.reject(admitted.error());
            return;
        }
        // The call is moved into the task and answered from there once the launch returns.
        app.spawn([call = std::move(call), url = std::move(url), with = std::move(with)]() mutable {
            auto opened = with ? launch_with(url, *with) : launch_default(url);
            if (opened) {
                call.resolve(json(nullptr));
            } else {
                call.reject(opened.error());
            }
        });
    }

    // Paths are validated and checked for existence before spawning. The possibly blocking D-Bus
    // work and launches happen only in the task.
    static void reveal(AppHandle app, Invocation call) {
        auto paths = read_paths(call);
        if (!paths) {
            call.reject(paths.error());
            return;
        }
        app.spawn([call = std::move(call), paths = std::move(*paths)]() mutable {
            if (auto shown = show_items(paths); shown) {
                call.resolve(json(nullptr));
            } else {
                call.reject(shown.error());
            }
        });
    }
};

} // namespace

// Shared by page calls and followed links. Deny patterns in any applicable scope win over allow
// patterns in any scope, and a URL matching no allow pattern is refused.
Result<> check_open_scope(const access::AccessAuthority& authority, std::span<const std::uint64_t> scope_ids,
                          std::string_view url_text, std::optional<std::string_view> with) {
    const auto refused = [&] {
        std::string message = "Not allowed to open url " + std::string(url_text);
        if (with) {
            message += " with " + std::string(*with);
        }
        return fail(std::move(message));
    };
    // A conversion failure, such as a malformed scope entry, refuses the URL with that
    // conversion's message.
    auto scope = authority.converted_call_scope<GlobScope>(scope_ids, "opener", convert_scope);
    if (!scope) {
        return fail(scope.error().message);
    }
    std::vector<const GlobScope*> parts;
    // Command-specific scopes come first and the global scope last. The order matters only for
    // which allow match is found first; the outcome is the same either way.
    for (const auto& part : scope->command) {
        parts.push_back(part.get());
    }
    parts.push_back(scope->global.get());
    // fnmatch reads C strings: a text with a NUL in it would be judged by its first part only.
    if (url_text.find('\0') != std::string_view::npos) {
        return refused();
    }
    const std::string text(url_text);
    for (const auto* part : parts) {
        for (const auto& glob : part->deny) {
            if (glob_matches(glob, text)) {
                return refused();
            }
        }
    }
    for (const auto* part : parts) {
        for (const auto& glob : part->allow) {
            if (glob_matches(glob, text)) {
                return {};
            }
        }
    }
    // Reached when no allow pattern matches, which includes the case of empty allow lists.
    return refused();
}

std::unique_ptr<Plugin> make_opener_plugin() {
    return std::make_unique<OpenerPlugin>();
}

} // namespace vonu::shell::plugins

/*
 * Resolves an access profile against the loaded manifests into the tables of Resolved. Each entry
 * in the profile's permissions list is a reference string or an object that adds scope entries.
 * Expander turns it into concrete permissions, following default sets across manifests, and
 * ${NAME} placeholders in the profile's entries are filled from the build settings. A permission
 * with commands adds one grant per context under each command's key in the allow or deny table,
 * sharing one numbered scope when it has entries; one without commands only adds its entries to
 * its plugin's global scope.
 */
#include "resolve.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "json_file.hpp"

namespace vonu::tools::resolve_access {

namespace {

struct Reference {
    std::string plugin_key;
    std::string identifier;
};

// "core:window:allow-close" splits into "core:window" and "allow-close". A reference with no
// colon, or nothing on either side of it, fails.
Reference split(const std::string& reference, const std::string& where) {
    const auto colon = reference.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == reference.size()) {
        throw DataError(where + ": \"" + reference + "\" is not of the form <plugin key>:<identifier>");
    }
    return {reference.substr(0, colon), reference.substr(colon + 1)};
}

// The pointer refers into the Manifests given to the Expander, so those manifests must outlive the
// result.
struct ResolvedPermission {
    std::string plugin_key;
    const Permission* permission;
};

class Expander {
public:
    Expander(const Manifests& manifests, std::string where)
        : m_manifests(manifests), m_where(std::move(where)) {}

    // Each call fills a fresh list. m_open_sets is shared, but it is back to empty after any call
    // that returns normally.
    std::vector<ResolvedPermission> expand(const std::string& reference) {
        std::vector<ResolvedPermission> out;
        expand_into(split(reference, m_where), reference, out);
        return out;
    }

private:
    // A plain identifier yields its single permission. "default" yields every set member in order:
    // members with a colon resolve as full references, others as permissions of the same plugin.
    // m_open_sets holds the sets being expanded, so a set that reaches itself, directly or through
    // another set, fails instead of recursing without end. A permission reached twice by different
    // paths is kept twice.
    void expand_into(const Reference& ref, const std::string& text, std::vector<ResolvedPermission>& out) {
        const auto manifest = m_manifests.find(ref.plugin_key);
        if (manifest == m_manifests.end()) {
            throw DataError(m_where + ": reference \"" + text + "\": no manifest has the plugin key \"" +
                            ref.plugin_key + "\"");
        }
        if (ref.identifier != "default") {
            const auto permission = manifest->second.permissions.find(ref.identifier);
            if (permission == manifest->second.permissions.end()) {
                throw DataError(m_where + ": reference \"" + text + "\": manifest " + ref.plugin_key +
                                " has no permission \"" + ref.identifier + "\"");
            }
            out.push_back({ref.plugin_key, &permission->second});
            return;
        }
        if (!manifest->second.default_members) {
            throw DataError(m_where + ": reference \"" + text + "\": manifest " + ref.plugin_key +
                            " has no default set");
        }
        const std::string set_name = ref.plugin_key + ":default";
        if (std::ranges::find(m_open_sets, set_name) != m_open_sets.end()) {
            throw DataError(m_where + ": the set " + set_name + " includes itself");
        }
        m_open_sets.push_back(set_name);
        for (const std::string& member : *manifest->second.default_members) {
            if (member.find(':') != std::string::npos) {
                expand_into(split(member, m_where), member, out);
            } else {
                expand_into({ref.plugin_key, member}, ref.plugin_key + ":" + member, out);
            }
        }
        m_open_sets.pop_back();
    }

    const Manifests& m_manifests;
    std::string m_where;
    std::vector<std::string> m_open_sets;
};

// Replaces each "${NAME}" with that setting's value, then scans on after the "}". With HOST=a and
// PATH=b, "${HOST}/${PATH}" gives "a/b". The inserted value is not scanned again, and a lone "$"
// or "{" passes through unchanged.
std::string substitute(std::string_view text, const Settings& settings, const std::string& where) {
    std::string out;
    while (!text.empty()) {
        const auto start = text.find("${");
        if (start == std::string_view::npos) {
            out += text;
            break;
        }
        out += text.substr(0, start);
        const auto end = text.find('}', start);
        if (end == std::string_view::npos) {
            throw DataError(where + ": unterminated \"${\" in \"" + std::string(text) + "\"");
        }
        const std::string_view name = text.substr(start + 2, end - start - 2);
        const auto value = settings.find(name);
        if (value == settings.end()) {
            throw DataError(where + ": no build setting \"" + std::string(name) + "\" was given");
        }
        if (value->second.empty()) {
            throw DataError(where + ": the build setting \"" + std::string(name) + "\" is empty");
        }
        out += value->second;
        text.remove_prefix(end + 1);
    }
    return out;
}

// Substitutes in every string inside arrays and objects; object keys, numbers, booleans and null
// are kept as they are.
nlohmann::json substitute_all(const nlohmann::json& value, const Settings& settings,
                              const std::string& where) {
    if (value.is_string()) {
        return substitute(value.get_ref<const std::string&>(), settings, where);
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : value) {
            out.push_back(substitute_all(item, settings, where));
        }
        return out;
    }
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [field, item] : value.items()) {
            out[field] = substitute_all(item, settings, where);
        }
        return out;
    }
    return value;
}

// An absent field gives no entries; a present one must be a list, and each entry is substituted.
std::vector<nlohmann::json> scope_list(const nlohmann::json& object, std::string_view field,
                                       const Settings& settings, const std::string& where) {
    const auto it = object.find(field);
    if (it == object.end()) {
        return {};
    }
    std::vector<nlohmann::json> entries;
    for (const auto& entry : require_list(*it, where + "." + std::string(field))) {
        entries.push_back(substitute_all(entry, settings, where));
    }
    return entries;
}

void append(std::vector<nlohmann::json>& to, const std::optional<std::vector<nlohmann::json>>& from) {
    if (from) {
        to.insert(to.end(), from->begin(), from->end());
    }
}

} // namespace

// Drops a leading "core:" so core groups and plugins share one key form. ("core:window", "close")
// gives "plugin:window|close", and ("clipboard", "read_text") gives "plugin:clipboard|read_text".
std::string command_key(std::string_view plugin_key, std::string_view command) {
    constexpr std::string_view core_prefix = "core:";
    if (plugin_key.starts_with(core_prefix)) {
        plugin_key.remove_prefix(core_prefix.size());
    }
    std::string key = "plugin:";
    key += plugin_key;
    key += '|';
    key += command;
    return key;
}

Resolved resolve_profile(const nlohmann::json& profile, const Manifests& manifests, const Settings& settings,
                         const std::string& where) {
    require_object(profile, where);
    require_known_fields(profile, {"identifier", "windows", "webviews", "local", "remote", "permissions"},
                         where);

    // The identifier names the profile for its readers; the tables do not keep it.
    if (profile.contains("identifier")) {
        require_string(profile["identifier"], where + ": identifier");
    }
    const auto windows = profile.contains("windows")
                             ? require_string_list(profile["windows"], where + ": windows")
                             : std::vector<std::string>{};
    const auto webviews = profile.contains("webviews")
                              ? require_string_list(profile["webviews"], where + ": webviews")
                              : std::vector<std::string>{};
    // Either list may be left out, but not both.
    if (windows.empty() && webviews.empty()) {
        throw DataError(where + ": the profile names no window and no web view");
    }
    for (const auto* patterns : {&windows, &webviews}) {
        if (std::ranges::any_of(*patterns, [](const std::string& p) { return p.empty(); })) {
            throw DataError(where + ": a window or web-view pattern is empty");
        }
    }

    // One grant per context: the application's own pages, then each remote URL pattern.
    std::vector<std::optional<std::string>> contexts;
    if (profile.contains("local")) {
        if (!profile["local"].is_boolean()) {
            throw DataError(where + ": local: expected true or false");
        }
        // "local": false is the same as leaving it out. The local context, nullopt, always comes
        // before the remote patterns.
        if (profile["local"].get<bool>()) {
            contexts.emplace_back(std::nullopt);
        }
    }
    if (profile.contains("remote")) {
        const nlohmann::json& remote = require_object(profile["remote"], where + ": remote");
        require_known_fields(remote, {"urls"}, where + ": remote");
        for (std::string& url :
             require_string_list(remote.value("urls", nlohmann::json::array()), where + ": remote.urls")) {
            if (url.empty()) {
                throw DataError(where + ": a remote URL pattern is empty");
            }
            contexts.emplace_back(std::move(url));
        }
    }
    if (contexts.empty()) {
        throw DataError(where + ": the profile admits neither local nor remote pages");
    }
    if (!profile.contains("permissions")) {
        throw DataError(where + ": the profile lists no permissions");
    }

    Resolved resolved;
    // Scope ids start at 1 and are handed out in expansion order, one per permission with entries,
    // so unchanged input gives unchanged numbers.
    std::uint64_t next_scope_id = 1;
    Expander expander(manifests, where);
    const auto references = require_list(profile["permissions"], where + ": permissions");
    for (std::size_t i = 0; i < references.size(); ++i) {
        const std::string at = where + ": permissions[" + std::to_string(i) + "]";
        std::string reference;
        std::vector<nlohmann::json> extra_allow;
        std::vector<nlohmann::json> extra_deny;
        // A plain string adds no entries. The object form must name its identifier and may add
        // allow and deny entries, which are substituted once here and reused for every permission
        // the reference expands to.
        if (references[i].is_string()) {
            reference = references[i].get<std::string>();
        } else {
            require_object(references[i], at);
            require_known_fields(references[i], {"identifier", "allow", "deny"}, at);
            reference =
                require_string(references[i].value("identifier", nlohmann::json()), at + ".identifier");
            extra_allow = scope_list(references[i], "allow", settings, at);
            extra_deny = scope_list(references[i], "deny", settings, at);
        }

        for (const auto& [plugin_key, permission] : expander.expand(reference)) {
            Scope scope;
            // The manifest's own scope entries come first, then the profile's; manifest entries
            // are taken as declared, without substitution.
            append(scope.allow, permission->allowed_scope);
            scope.allow.insert(scope.allow.end(), extra_allow.begin(), extra_allow.end());
            append(scope.deny, permission->denied_scope);
            scope.deny.insert(scope.deny.end(), extra_deny.begin(), extra_deny.end());
            const bool has_entries = !scope.allow.empty() || !scope.deny.empty();

            if (permission->allowed_commands.empty() && permission->denied_commands.empty()) {
                // A permission that names no command only carries targets for its whole plugin.
                if (has_entries) {
                    Scope& global = resolved.global_scopes[plugin_key];
                    global.allow.insert(global.allow.end(), scope.allow.begin(), scope.allow.end());
                    global.deny.insert(global.deny.end(), scope.deny.begin(), scope.deny.end());
                }
                continue;
            }

            std::optional<std::uint64_t> scope_id;
            if (has_entries) {
                // Every expanded permission with entries gets its own id, even if an identical
                // scope was stored before; all commands and contexts of that permission share it.
                scope_id = next_scope_id++;
                resolved.command_scopes.emplace(*scope_id, std::move(scope));
            }
            for (const auto& context : contexts) {
                // Grants accumulate per command. With local pages plus one remote pattern, each
                // permission naming a command adds 2 grants to that command's list.
                const Grant grant{context, windows, webviews, scope_id};
                for (const std::string& command : permission->allowed_commands) {
                    resolved.allowed_grants[command_key(plugin_key, command)].push_back(grant);
                }
                for (const std::string& command : permission->denied_commands) {
                    resolved.denied_grants[command_key(plugin_key, command)].push_back(grant);
                }
            }
        }
    }
    return resolved;
}

} // namespace vonu::tools::resolve_access

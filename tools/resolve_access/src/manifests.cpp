/*
 * Loads the plugin permission manifests from JSON and checks them before resolving. Each file
 * names a plugin key and its commands, and every command yields two generated permissions, its
 * allow and deny rules. A file may also declare permissions with scopes, and a default set.
 * load_manifest checks one file alone, including default members inside that plugin;
 * load_manifests then rejects duplicate keys and checks "<key>:<identifier>" members, which can
 * point at other manifests and so wait until all are loaded.
 */
#include "manifests.hpp"

#include <algorithm>
#include <set>

#include "json_file.hpp"

namespace vonu::tools::resolve_access {

namespace {

bool is_name_char(char c, bool colon_allowed) {
    return (c >= 'a' && c <= 'z') || c == '-' || c == '_' || (colon_allowed && c == ':');
}

// Plugin keys and identifiers: lower-case letters, hyphens and underscores; plugin keys may also
// hold colons (the core groups are filed as "core:<name>"). Command names hold neither colons nor
// hyphens, so that the identifier formed from a command names that command alone.
void check_name(std::string_view name, bool colon_allowed, const std::string& where) {
    // A colon may not open or close a name, so "core:" and ":x" fail while "core:window" passes.
    if (name.empty() || name.front() == ':' || name.back() == ':' ||
        !std::ranges::all_of(name, [colon_allowed](char c) { return is_name_char(c, colon_allowed); })) {
        throw DataError(where + ": \"" + std::string(name) + "\" is not a well-formed name");
    }
}

void check_command(std::string_view command, const std::string& where) {
    if (command.empty() ||
        !std::ranges::all_of(command, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; })) {
        throw DataError(where + ": \"" + std::string(command) + "\" is not a well-formed command name");
    }
}

// One permission per identifier, generated or declared alike. A declared "allow-open" therefore
// clashes with the one generated for the command "open".
void insert_permission(Manifest& manifest, Permission permission, const std::string& where) {
    const std::string identifier = permission.identifier;
    if (!manifest.permissions.emplace(identifier, std::move(permission)).second) {
        throw DataError(where + ": permission \"" + identifier + "\" is declared twice");
    }
}

// An absent field gives nullopt; a present one must be a list.
std::optional<std::vector<nlohmann::json>> optional_list(const nlohmann::json& object, std::string_view field,
                                                         const std::string& where) {
    const auto it = object.find(field);
    if (it == object.end()) {
        return std::nullopt;
    }
    return require_list(*it, where + "." + std::string(field));
}

Manifest load_manifest(const std::string& path) {
    const nlohmann::json doc = read_json_file(path);
    require_object(doc, path);
    require_known_fields(doc, {"key", "commands", "permissions", "default"}, path);
    // Checked before doc[...] is read, since reading a missing key through operator[] on a const
    // json is undefined.
    if (!doc.contains("key") || !doc.contains("commands")) {
        throw DataError(path + ": a manifest needs \"key\" and \"commands\"");
    }

    Manifest manifest;
    manifest.key = require_string(doc["key"], path + ": key");
    check_name(manifest.key, true, path + ": key");
    // Later messages name both the file and its key, for example "a.json (clipboard)".
    const std::string where = path + " (" + manifest.key + ")";

    const std::vector<std::string> commands = require_string_list(doc["commands"], where + ": commands");
    // The set finds a duplicate command by its smaller size and later tells which commands a
    // declared permission may name.
    const std::set<std::string, std::less<>> declared(commands.begin(), commands.end());
    if (declared.size() != commands.size()) {
        throw DataError(where + ": a command is listed twice");
    }
    for (const std::string& command : commands) {
        check_command(command, where + ": commands");
        insert_permission(manifest, Permission{rule_identifier("allow", command), {command}, {}, {}, {}},
                          where);
        insert_permission(manifest, Permission{rule_identifier("deny", command), {}, {command}, {}, {}},
                          where);
    }

    if (doc.contains("permissions")) {
        const auto extra = require_list(doc["permissions"], where + ": permissions");
        for (std::size_t i = 0; i < extra.size(); ++i) {
            const std::string at = where + ": permissions[" + std::to_string(i) + "]";
            require_object(extra[i], at);
            require_known_fields(extra[i], {"identifier", "allow", "deny", "scope"}, at);
            Permission permission;
            // value() turns a missing identifier into null, which require_string rejects, so an
            // absent identifier fails like a non-string one.
            permission.identifier =
                require_string(extra[i].value("identifier", nlohmann::json()), at + ".identifier");
            // Declared identifiers may not hold colons, so a default member with a colon is never
            // a local permission.
            check_name(permission.identifier, false, at + ".identifier");
            if (extra[i].contains("allow")) {
                permission.allowed_commands = require_string_list(extra[i]["allow"], at + ".allow");
            }
            if (extra[i].contains("deny")) {
                permission.denied_commands = require_string_list(extra[i]["deny"], at + ".deny");
            }
            // Both lists may name only this manifest's commands. A permission with both lists
            // empty is accepted and carries scope entries only.
            for (const auto* list : {&permission.allowed_commands, &permission.denied_commands}) {
                for (const std::string& command : *list) {
                    if (!declared.contains(command)) {
                        throw DataError(at + ": command \"" + command +
                                        "\" is not among the manifest's commands");
                    }
                }
            }
            if (extra[i].contains("scope")) {
                const nlohmann::json& scope = require_object(extra[i]["scope"], at + ".scope");
                require_known_fields(scope, {"allow", "deny"}, at + ".scope");
                permission.allowed_scope = optional_list(scope, "allow", at + ".scope");
                permission.denied_scope = optional_list(scope, "deny", at + ".scope");
            }
            insert_permission(manifest, std::move(permission), where);
        }
    }

    if (doc.contains("default")) {
        manifest.default_members = require_string_list(doc["default"], where + ": default");
        for (const std::string& member : *manifest.default_members) {
            // A member with a colon is a "<key>:<identifier>" reference. A plain member must
            // already be one of this manifest's permissions, generated or declared.
            if (member.find(':') != std::string::npos) {
                continue; // checked once every manifest is loaded
            }
            if (!manifest.permissions.contains(member)) {
                throw DataError(where + ": default set member \"" + member + "\" names no permission");
            }
        }
    }
    return manifest;
}

} // namespace

// Only underscores are rewritten: ("deny", "read_text") gives "deny-read-text".
std::string rule_identifier(std::string_view action, std::string_view command) {
    std::string identifier(action);
    identifier += '-';
    for (const char c : command) {
        identifier += c == '_' ? '-' : c;
    }
    return identifier;
}

Manifests load_manifests(const std::vector<std::string>& paths) {
    Manifests manifests;
    for (const std::string& path : paths) {
        Manifest manifest = load_manifest(path);
        const std::string key = manifest.key;
        // Plugin keys must be unique across files; a repeat fails naming the later file.
        if (!manifests.emplace(key, std::move(manifest)).second) {
            throw DataError(path + ": plugin key \"" + key + "\" is declared by another manifest too");
        }
    }
    for (const auto& [key, manifest] : manifests) {
        if (!manifest.default_members) {
            continue;
        }
        for (const std::string& member : *manifest.default_members) {
            // Splits at the last colon so that keys holding colons stay whole:
            // "core:window:default" gives key "core:window" and identifier "default".
            const auto colon = member.rfind(':');
            if (colon == std::string::npos) {
                continue;
            }
            const std::string other = member.substr(0, colon);
            const std::string identifier = member.substr(colon + 1);
            const auto found = manifests.find(other);
            // "<key>:default" counts only when that manifest has a default set, even an empty one.
            // Any other identifier must be one of its permissions.
            const bool names_set = found != manifests.end() && identifier == "default" &&
                                   found->second.default_members.has_value();
            const bool names_permission =
                found != manifests.end() && found->second.permissions.contains(identifier);
            if (!names_set && !names_permission) {
                throw DataError("manifest " + key + ": default set member \"" + member + "\" names nothing");
            }
        }
    }
    return manifests;
}

} // namespace vonu::tools::resolve_access

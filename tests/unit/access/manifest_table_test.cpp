/*
 * Checks the built-in manifest table. The table holds manifests keyed by names such as "http" or
 * "core:window", each with permissions by identifier and an optional default set. It answers
 * lookups by key, by key and identifier, and by "key:identifier" reference. Expected counts come
 * from manifest_figures() in expected_tables.hpp. Most permissions follow one rule: an
 * allow-<command> and deny-<command> pair naming one command, with '_' turned into '-'. "clerk"'s
 * allow-client and "opener"'s allow-default-urls are the two permissions that do not.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>
#include <vector>

#include "expected_tables.hpp"
#include "vonu/shell/access/built_in.hpp"

namespace {

using namespace vonu::shell::access;
using vonu::test::access::manifest_figures;

// Built once on first use; every test reads the same table through this reference.
const ManifestTable& table() {
    static const ManifestTable built = make_manifest_table();
    return built;
}

// Turns a command name into its identifier form, e.g. "fetch_cancel_body" becomes
// "fetch-cancel-body"; all other characters are kept as they are.
std::string hyphenated(std::string_view command) {
    std::string out(command);
    for (char& c : out) {
        c = c == '_' ? '-' : c;
    }
    return out;
}

// The two permissions that break the one-command allow/deny rule; the naming test skips its rule
// checks for them.
bool is_exception(std::string_view key, std::string_view identifier) {
    return (key == "clerk" && identifier == "allow-client") ||
           (key == "opener" && identifier == "allow-default-urls");
}

// manifests() must yield keys in byte order, matching manifest_figures() row by row.
TEST(AccessManifestTable, WalkYieldsTheKeysInTableOrder) {
    std::vector<std::string> walked;
    for (const auto& [key, manifest] : table().manifests()) {
        walked.push_back(key);
    }
    std::vector<std::string> expected;
    for (const auto& figures : manifest_figures()) {
        expected.emplace_back(figures.key);
    }
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(table().size(), 23U);
}

TEST(AccessManifestTable, TotalsMatch) {
    std::size_t permissions = 0;
    std::size_t default_sets = 0;
    for (const auto& [key, manifest] : table().manifests()) {
        permissions += manifest.permissions.size();
        default_sets += manifest.default_set ? 1 : 0;
    }
    // 464 is the sum of the permissions column of manifest_figures(). 22 is its row count without
    // "oauth", the only row with -1.
    EXPECT_EQ(permissions, 464U);
    EXPECT_EQ(default_sets, 22U);
}

TEST(AccessManifestTable, EachManifestHasItsFigures) {
    for (const auto& figures : manifest_figures()) {
        SCOPED_TRACE(std::string(figures.key));
        const PluginManifest* manifest = table().manifest(figures.key);
        ASSERT_NE(manifest, nullptr);
        std::set<std::string> commands;
        // Commands are gathered in a set, so a command named by both its allow and its deny
        // permission counts once.
        for (const auto& [identifier, entry] : manifest->permissions) {
            commands.insert(entry.allowed_commands.begin(), entry.allowed_commands.end());
            commands.insert(entry.denied_commands.begin(), entry.denied_commands.end());
        }
        EXPECT_EQ(commands.size(), figures.commands);
        EXPECT_EQ(manifest->permissions.size(), figures.permissions);
        if (figures.default_members < 0) {
            EXPECT_FALSE(manifest->default_set.has_value());
        } else {
            ASSERT_TRUE(manifest->default_set.has_value());
            EXPECT_EQ(manifest->default_set->members.size(),
                      static_cast<std::size_t>(figures.default_members));
            EXPECT_EQ(manifest->default_set->identifier, "default");
            EXPECT_EQ(manifest->default_set->description, "");
        }
        // No built-in manifest has named sets besides the default one, or a scope schema.
        EXPECT_TRUE(manifest->sets.empty());
        EXPECT_FALSE(manifest->scope_schema.has_value());
    }
}

TEST(AccessManifestTable, EveryPermissionFollowsTheNamingRuleButTheTwoExceptions) {
    for (const auto& [key, manifest] : table().manifests()) {
        for (const auto& [identifier, entry] : manifest.permissions) {
            SCOPED_TRACE(key + " " + identifier);
            EXPECT_EQ(entry.identifier, identifier);
            EXPECT_FALSE(entry.denied_scope.has_value());
            EXPECT_FALSE(entry.description.has_value());
            EXPECT_FALSE(entry.platforms.has_value());
            EXPECT_FALSE(entry.version.has_value());
            if (is_exception(key, identifier)) {
                continue;
            }
            EXPECT_FALSE(entry.allowed_scope.has_value());
            // Any identifier not starting with "allow-" is treated as a deny permission. Either
            // way, it must name exactly one command in the matching list and nothing in the other.
            const bool allow = identifier.starts_with("allow-");
            const auto& commands = allow ? entry.allowed_commands : entry.denied_commands;
            const auto& other = allow ? entry.denied_commands : entry.allowed_commands;
            ASSERT_EQ(commands.size(), 1U);
            EXPECT_TRUE(other.empty());
            EXPECT_EQ(identifier, (allow ? "allow-" : "deny-") + hyphenated(commands.front()));
            // Every rule permission has its twin.
            const std::string twin = (allow ? "deny-" : "allow-") + hyphenated(commands.front());
            EXPECT_NE(table().permission(key, twin), nullptr);
        }
    }
}

TEST(AccessManifestTable, TheTwoExceptions) {
    const PermissionEntry* client = table().permission("clerk", "allow-client");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->allowed_commands,
              (std::vector<std::string>{"initialize", "get_client_authorization_header",
                                        "set_client_authorization_header"}));
    EXPECT_TRUE(client->denied_commands.empty());
    // allow-client has no "deny-client" twin; each of its three commands has its own deny
    // permission instead.
    EXPECT_EQ(table().permission("clerk", "deny-client"), nullptr);
    for (const char* deny : {"deny-initialize", "deny-get-client-authorization-header",
                             "deny-set-client-authorization-header"}) {
        EXPECT_NE(table().permission("clerk", deny), nullptr) << deny;
    }

    const PermissionEntry* urls = table().permission("opener", "allow-default-urls");
    ASSERT_NE(urls, nullptr);
    EXPECT_TRUE(urls->allowed_commands.empty());
    EXPECT_TRUE(urls->denied_commands.empty());
    ASSERT_TRUE(urls->allowed_scope.has_value());
    // allow-default-urls names no commands and carries only a scope: four URL patterns, compared
    // in this order.
    const std::vector<nlohmann::json> expected = {
        {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
    EXPECT_EQ(*urls->allowed_scope, expected);
}

TEST(AccessManifestTable, LookupsAreExactAndCaseSensitive) {
    struct Case {
        const char* key;
        bool found;
    };
    // Keys are found only on an exact match: no case folding and no prefix match, and "deep_link"
    // does not stand for "deep-link".
    const Case cases[] = {
        {"http", true},        {"HTTP", false},         {"Http", false},
        {"core:window", true}, {"core:Window", false},  {"core:", false},
        {"core:windo", false}, {"core:window:", false}, {"", false},
        {"window", false},     {"core", true},          {"deep_link", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(table().manifest(c.key) != nullptr, c.found) << c.key;
    }
    EXPECT_NE(table().permission("core:window", "allow-show"), nullptr);
    EXPECT_EQ(table().permission("core:window", "Allow-show"), nullptr);
    // Identifiers use hyphens only, so the command spelling "set_focus" finds nothing.
    EXPECT_EQ(table().permission("core:window", "allow-set_focus"), nullptr);
    EXPECT_EQ(table().permission("Core:window", "allow-show"), nullptr);
}

TEST(AccessManifestTable, CoreHasNoPermissionsButNineSets) {
    const PluginManifest* core = table().manifest("core");
    ASSERT_NE(core, nullptr);
    EXPECT_TRUE(core->permissions.empty());
    EXPECT_EQ(table().permission("core", "allow-show"), nullptr);
    EXPECT_EQ(table().permission("core", "default"), nullptr);
    const PermissionGroup* set = table().default_set("core");
    ASSERT_NE(set, nullptr);
    // The core default set names other manifests' default sets by "key:identifier" reference, kept
    // in this declared order.
    EXPECT_EQ(set->members,
              (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                        "core:webview:default", "core:app:default", "core:image:default",
                                        "core:resources:default", "core:menu:default", "core:tray:default"}));
}

TEST(AccessManifestTable, CoreSetExpandsToEightyEightAllowPermissions) {
    // Member counts of the nine referenced sets, in core's order. They equal the default_members
    // column of manifest_figures() and sum to 8+4+26+4+7+5+1+22+11 = 88.
    const std::vector<std::size_t> per_set = {8, 4, 26, 4, 7, 5, 1, 22, 11};
    std::size_t total = 0;
    const PermissionGroup* core = table().default_set("core");
    ASSERT_NE(core, nullptr);
    for (std::size_t i = 0; i < core->members.size(); ++i) {
        const auto target = table().resolve(core->members[i]);
        ASSERT_TRUE(std::holds_alternative<const PermissionGroup*>(target)) << core->members[i];
        const PermissionGroup* set = std::get<const PermissionGroup*>(target);
        EXPECT_EQ(set->members.size(), per_set[i]) << core->members[i];
        // Set members are bare identifiers, looked up in the manifest the reference names, e.g.
        // "core:window" for "core:window:default".
        const auto key = split_reference(core->members[i])->plugin_key;
        for (const auto& member : set->members) {
            const PermissionEntry* entry = table().permission(key, member);
            ASSERT_NE(entry, nullptr) << member;
            EXPECT_TRUE(member.starts_with("allow-"));
            EXPECT_EQ(entry->allowed_commands.size(), 1U);
            ++total;
        }
    }
    EXPECT_EQ(total, 88U);
}

TEST(AccessManifestTable, OauthHasNoDefaultSetAndGlobalShortcutAnEmptyOne) {
    EXPECT_EQ(table().default_set("oauth"), nullptr);
    // Without a default set, "oauth:default" resolves to nothing, while the empty
    // "global-shortcut" set still resolves to a group.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(table().resolve("oauth:default")));
    EXPECT_NE(table().permission("oauth", "allow-start"), nullptr);

    const PermissionGroup* shortcut = table().default_set("global-shortcut");
    ASSERT_NE(shortcut, nullptr);
    EXPECT_TRUE(shortcut->members.empty());
    EXPECT_TRUE(std::holds_alternative<const PermissionGroup*>(table().resolve("global-shortcut:default")));
}

TEST(AccessManifestTable, DefaultSetsKeepDeclaredOrderWhilePermissionsAreInByteOrder) {
    const PluginManifest* app = table().manifest("core:app");
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(app->default_set.has_value());
    EXPECT_EQ(app->default_set->members,
              (std::vector<std::string>{"allow-version", "allow-name",
                                        "allow-" + hyphenated(vonu::test::access::shell_version_command),
                                        "allow-identifier", "allow-bundle-type", "allow-register-listener",
                                        "allow-remove-listener"}));
    EXPECT_EQ(app->permissions.begin()->first, "allow-app-hide");
    // Allow permissions first, deny after them, each half in byte order.
    std::vector<std::string> identifiers;
    for (const auto& [identifier, entry] : app->permissions) {
        identifiers.push_back(identifier);
    }
    EXPECT_TRUE(std::ranges::is_sorted(identifiers));
    // core:app has 14 commands, so its 14 allow permissions fill indices 0 to 13. The deny
    // permissions start at 14, since "allow-" sorts before "deny-".
    EXPECT_EQ(identifiers[13], "allow-version");
    EXPECT_EQ(identifiers[14], "deny-app-hide");
}

TEST(AccessManifestTable, IdentifiersAreUniqueWithinAManifestOnly) {
    struct Case {
        const char* identifier;
        std::vector<std::string> keys;
    };
    const std::vector<Case> cases = {
        {"allow-new", {"core:image", "core:menu", "core:tray"}},
        {"allow-set-icon", {"core:menu", "core:tray", "core:window"}},
        {"allow-is-enabled", {"autostart", "core:menu", "core:window"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> holders;
        for (const auto& [key, manifest] : table().manifests()) {
            // Holders are gathered in walk order, so each expected list is in byte order of key.
            if (manifest.permissions.contains(c.identifier)) {
                holders.push_back(key);
            }
        }
        EXPECT_EQ(holders, c.keys) << c.identifier;
    }
}

TEST(AccessManifestTable, UnderscoresBecomeHyphens) {
    struct Case {
        const char* key;
        const char* identifier;
        const char* command;
    };
    const Case cases[] = {
        {"core:tray", "allow-set-show-menu-on-left-click", "set_show_menu_on_left_click"},
        {"core:menu", "allow-set-as-help-menu-for-nsapp", "set_as_help_menu_for_nsapp"},
        {"core:menu", "deny-set-as-help-menu-for-nsapp", "set_as_help_menu_for_nsapp"},
        {"core:window", "deny-set-visible-on-all-workspaces", "set_visible_on_all_workspaces"},
        {"http", "allow-fetch-cancel-body", "fetch_cancel_body"},
    };
    for (const auto& c : cases) {
        const PermissionEntry* entry = table().permission(c.key, c.identifier);
        ASSERT_NE(entry, nullptr) << c.identifier;
        // The identifier's prefix picks the list that must hold the command.
        const auto& commands = std::string_view(c.identifier).starts_with("allow-") ? entry->allowed_commands
                                                                                    : entry->denied_commands;
        EXPECT_EQ(commands, std::vector<std::string>{c.command});
    }
}

TEST(AccessManifestTable, ReferencesSplitAtTheLastColon) {
    struct Case {
        const char* reference;
        bool valid;
        const char* plugin_key;
        const char* identifier;
    };
    // The reference splits at its last colon, so "core:path:default" gives key "core:path". A
    // reference with no colon, or with nothing on one side of it, is refused.
    const Case cases[] = {
        {"core:path:default", true, "core:path", "default"},
        {"http:default", true, "http", "default"},
        {"core:window:allow-show", true, "core:window", "allow-show"},
        {"core:default", true, "core", "default"},
        {"default", false, "", ""},
        {":default", false, "", ""},
        {"http:", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        const auto parts = split_reference(c.reference);
        ASSERT_EQ(parts.has_value(), c.valid) << c.reference;
        if (parts) {
            EXPECT_EQ(parts->plugin_key, c.plugin_key);
            EXPECT_EQ(parts->identifier, c.identifier);
        }
    }
}

TEST(AccessManifestTable, ResolveNamesSetsPermissionsOrNothing) {
    EXPECT_TRUE(std::holds_alternative<const PermissionGroup*>(table().resolve("core:path:default")));
    EXPECT_TRUE(std::holds_alternative<const PermissionEntry*>(table().resolve("core:window:allow-show")));
    EXPECT_TRUE(std::holds_alternative<const PermissionEntry*>(table().resolve("opener:allow-default-urls")));
    // Each misses in its own way: an identifier absent from its manifest, a split ("core" and
    // "path") naming no permission, an unknown key, a key "core:default" that no manifest has, and
    // no colon at all.
    for (const char* nothing :
         {"core:window:allow-nothing", "core:path", "nope:default", "core:default:x", "http"}) {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(table().resolve(nothing))) << nothing;
    }
}

} // namespace

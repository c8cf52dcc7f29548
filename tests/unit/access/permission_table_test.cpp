/*
 * Checks the built-in command permission table against fixed expectations: its totals, its key
 * order, how many grants each key holds, the shape of every grant, which window commands have
 * keys, and that its keys are exactly what the manifests' default sets plus named extras yield.
 * Every test reads the one table that table() builds on first use. expected_tables.hpp supplies
 * the reference rows, the set of two-grant keys and the window commands that get no key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "expected_tables.hpp"
#include "vonu/shell/access/built_in.hpp"

namespace {

using namespace vonu::shell::access;
namespace expected = vonu::test::access;

// The table is built on the first call and the same instance is returned afterwards, so all tests
// share one build. A function-local static is initialized only once, even across threads.
const CommandPermissionTable& table() {
    static const CommandPermissionTable built = make_command_permission_table();
    return built;
}

// Turns label patterns into their texts, keeping their order, so a grant's windows can be compared
// with plain strings.
std::vector<std::string> pattern_texts(const std::vector<LabelPattern>& patterns) {
    std::vector<std::string> texts;
    for (const auto& p : patterns) {
        texts.push_back(p.text());
    }
    return texts;
}

// Each key must carry at least one grant. 156 keys holding 207 grants leaves 51 second grants,
// which the next test checks key by key.
TEST(AccessPermissionTable, Totals) {
    std::size_t grants = 0;
    for (const auto& [key, list] : table().allowed_grants) {
        EXPECT_FALSE(list.empty()) << key;
        grants += list.size();
    }
    EXPECT_EQ(table().allowed_grants.size(), 156U);
    EXPECT_EQ(grants, 207U);
    EXPECT_TRUE(table().denied_grants.empty());
    EXPECT_FALSE(table().covers_app_commands);
}

// Expected keys take the form "plugin:<plugin>|<command>". In byte order '-' sorts before '|', so
// every "plugin:window-state|" key comes before the "plugin:window|" keys. The last key is
// therefore a window command, and the last window-state key is directly followed by the first
// window key.
TEST(AccessPermissionTable, KeysAreTheRowsInByteOrder) {
    std::vector<std::string> expected_keys;
    for (const auto& row : expected::granted_rows()) {
        for (const auto command : row.commands) {
            expected_keys.push_back("plugin:" + std::string(row.plugin) + "|" + std::string(command));
        }
    }
    // The rows are written in key order themselves, "window-state" before "window" included.
    EXPECT_TRUE(std::ranges::is_sorted(expected_keys));

    std::vector<std::string> keys;
    for (const auto& [key, list] : table().allowed_grants) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, expected_keys);
    EXPECT_EQ(keys.back(), "plugin:window|title");
    const auto state = std::ranges::find(keys, "plugin:window-state|save_window_state");
    ASSERT_NE(state, keys.end());
    EXPECT_EQ(*std::next(state), "plugin:window|available_monitors");
}

// A listed key must hold exactly two equal grants and every other key exactly one. ASSERT_EQ ends
// the test at the first listed key with another count, before list[1] would be read. Both the
// reference list and the count found in the table must be 51.
TEST(AccessPermissionTable, FiftyOneKeysHoldTwoIdenticalGrants) {
    EXPECT_EQ(expected::two_grant_keys().size(), 51U);
    std::size_t two = 0;
    for (const auto& [key, list] : table().allowed_grants) {
        SCOPED_TRACE(key);
        if (expected::two_grant_keys().contains(key)) {
            ASSERT_EQ(list.size(), 2U);
            EXPECT_EQ(list[0], list[1]);
            ++two;
        } else {
            EXPECT_EQ(list.size(), 1U);
        }
    }
    EXPECT_EQ(two, 51U);
}

// Every grant must be local, have no remote URL pattern, apply to windows "main" then "popout-*"
// and name no webviews. Only the five http fetch commands carry a scope id, numbered 1 to 5 as in
// the map.
TEST(AccessPermissionTable, EveryGrantHasTheSameShape) {
    const std::map<std::string, std::uint64_t, std::less<>> http_scope_ids = {
        {"plugin:http|fetch", 1},
        {"plugin:http|fetch_cancel", 2},
        {"plugin:http|fetch_send", 3},
        {"plugin:http|fetch_read_body", 4},
        {"plugin:http|fetch_cancel_body", 5},
    };
    for (const auto& [key, list] : table().allowed_grants) {
        for (const CommandGrant& grant : list) {
            SCOPED_TRACE(key);
            EXPECT_TRUE(grant.context.is_local());
            EXPECT_EQ(grant.context.remote_url_pattern(), nullptr);
            EXPECT_EQ(pattern_texts(grant.windows), (std::vector<std::string>{"main", "popout-*"}));
            EXPECT_TRUE(grant.webviews.empty());
            const auto id = http_scope_ids.find(key);
            if (id == http_scope_ids.end()) {
                EXPECT_FALSE(grant.scope_id.has_value());
            } else {
                EXPECT_EQ(grant.scope_id, id->second);
            }
        }
    }
}

// Collects the distinct commands of all core:window permission entries; the set drops duplicates,
// leaving 76. The 46 commands without a plugin:window key must match the reference list, so 30
// commands have keys. Those 30 keys hold 56 grants, so 26 of them carry two. close, hide,
// set_focus and show hold one grant each.
TEST(AccessPermissionTable, WindowRowHoldsThirtyOfTheSeventySixCommands) {
    const ManifestTable manifests = make_manifest_table();
    const PluginManifest* window = manifests.manifest("core:window");
    ASSERT_NE(window, nullptr);
    std::set<std::string> commands;
    for (const auto& [identifier, entry] : window->permissions) {
        commands.insert(entry.allowed_commands.begin(), entry.allowed_commands.end());
    }
    ASSERT_EQ(commands.size(), 76U);

    std::set<std::string> without_key;
    std::size_t grants = 0;
    for (const auto& command : commands) {
        const auto it = table().allowed_grants.find("plugin:window|" + command);
        if (it == table().allowed_grants.end()) {
            without_key.insert(command);
        } else {
            grants += it->second.size();
        }
    }
    const auto& listed = expected::window_commands_without_key();
    EXPECT_EQ(without_key, std::set<std::string>(listed.begin(), listed.end()));
    EXPECT_EQ(listed.size(), 46U);
    EXPECT_EQ(grants, 56U);
    for (const char* single : {"close", "hide", "set_focus", "show"}) {
        EXPECT_EQ(table().allowed_grants.at(std::string("plugin:window|") + single).size(), 1U) << single;
    }
}

TEST(AccessPermissionTable, NothingOutsideTheRowsIsGranted) {
    // These keys must be absent: commands outside the rows, a key that keeps the core: prefix, and
    // plugins with no row.
    for (const char* key :
         {"plugin:os|hostname", "plugin:oauth|start", "plugin:oauth|cancel", "plugin:opener|open_path",
          "plugin:deep-link|register", "plugin:global-shortcut|register_all", "plugin:window|start_dragging",
          "plugin:window|set_size", "plugin:core:window|show", "plugin:app|app_hide",
          "plugin:webview|create_webview"}) {
        EXPECT_FALSE(table().allowed_grants.contains(key)) << key;
    }
}

// The rows follow from the manifests: each plugin's default set, plus the named extras.
TEST(AccessPermissionTable, RowsFollowFromTheDefaultSets) {
    const ManifestTable manifests = make_manifest_table();
    const std::map<std::string, std::vector<std::string>> extras = {
        {"global-shortcut", {"is_registered", "register", "unregister"}},
        {"core:window", {"close", "hide", "set_focus", "show"}},
        {"core:webview", {"create_webview_window"}},
    };
    std::set<std::string> derived;
    for (const auto& [key, manifest] : manifests.manifests()) {
        // The bare "core" manifest and any manifest without a default set add no keys.
        if (key == "core" || !manifest.default_set) {
            continue;
        }
        // A manifest keyed "core:<name>" files its commands under <name>, so "core:window" gives
        // "plugin:window|close"; substr(5) skips the five characters of "core:".
        const std::string plugin = key.starts_with("core:") ? key.substr(5) : key;
        for (const auto& member : manifest.default_set->members) {
            // Every default-set member must name a permission of the same manifest; a null entry
            // fails the test and names both parts.
            const PermissionEntry* entry = manifests.permission(key, member);
            ASSERT_NE(entry, nullptr) << key << " " << member;
            for (const auto& command : entry->allowed_commands) {
                derived.insert("plugin:" + plugin + "|" + command);
            }
        }
        // Extras are added only for manifests that reached this point, that is, ones with a
        // default set.
        if (const auto extra = extras.find(key); extra != extras.end()) {
            for (const auto& command : extra->second) {
                derived.insert("plugin:" + plugin + "|" + command);
            }
        }
    }
    std::set<std::string> keys;
    for (const auto& [key, list] : table().allowed_grants) {
        keys.insert(key);
    }
    // Comparing two sets checks both directions: no derived key is missing from the table, and the
    // table holds no key that was not derived.
    EXPECT_EQ(keys, derived);
}

} // namespace

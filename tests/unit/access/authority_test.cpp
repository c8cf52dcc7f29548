/*
 * Tests the access authority that make_access_authority builds: grant lookup for a command and its
 * callers, the command scopes stored by numeric id, the global scopes stored by plugin key, and
 * the caches of converted scopes. The converters return Counted and count their own calls. This
 * shows when the authority runs them: once per id or key after a success, again after a failure,
 * and only once when several threads ask at the same moment. Each test builds its own authority,
 * so every cache starts empty.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vonu/shell/access/built_in.hpp"

namespace {

using namespace vonu::shell::access;

// A stand-in for a plugin's converted form: the number of allow entries.
struct Counted {
    // Copied from the size of the scope's allow list, so a test can tell which scope was
    // converted.
    std::size_t allow = 0;
};

TEST(AccessAuthority, CachesAreEmptyBeforeUse) {
    const auto authority = make_access_authority();
    // The ids are 1 to 5. The loop over 0 to 6 also covers the ids just outside that range, which
    // have no scope.
    EXPECT_EQ(authority->command_scope_cache_ids(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    for (std::uint64_t id = 0; id <= 6; ++id) {
        EXPECT_FALSE(authority->command_scope_cache_filled(id)) << id;
    }
    EXPECT_FALSE(authority->global_scope_cache_filled());
    EXPECT_TRUE(authority->permissions().denied_grants.empty());
    EXPECT_EQ(authority->manifests().size(), 23U);
    EXPECT_EQ(authority->global_scopes().size(), 1U);
}

TEST(AccessAuthority, LookupsGoThroughTheTables) {
    const auto authority = make_access_authority();
    const auto allowed = authority->lookup_grants("plugin:http|fetch", "main", "main", CallOrigin::local());
    ASSERT_TRUE(allowed.has_value());
    ASSERT_EQ(allowed->size(), 1U);
    // Pointer equality: the lookup hands back pointers into the permissions table, not copies of
    // the grants.
    EXPECT_EQ(allowed->front(), &authority->permissions().allowed_grants.at("plugin:http|fetch").front());

    const auto refused = authority->lookup_grants("plugin:window|show", "console-agent-x", "console-agent-x",
                                                  CallOrigin::local());
    ASSERT_FALSE(refused.has_value());
    // This is the same text a refused call returns to the page.
    EXPECT_EQ(refused.error().message, "Command plugin:window|show not allowed by ACL");

    // The grants' scope ids gather the http command scope, which has 6 allow entries.
    const auto scope = authority->call_scope(scope_ids_of(*allowed), "http");
    ASSERT_TRUE(scope.has_value());
    EXPECT_EQ(scope->allow.size(), 6U);
    const std::vector<std::uint64_t> gap = {6};
    // An id outside 1 to 5 fails, and the error message names the missing key.
    EXPECT_EQ(authority->call_scope(gap, "http").error().message, "missing command scope for key 6");
}

TEST(AccessAuthority, CommandScopeIsConvertedOnceOnFirstUse) {
    const auto authority = make_access_authority();
    int conversions = 0;
    const auto convert = [&conversions](const Scope& scope) -> std::expected<Counted, Error> {
        ++conversions;
        return Counted{scope.allow.size()};
    };
    const auto first = authority->converted_command_scope<Counted>(1, convert);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)->allow, 6U);
    // The second call gets the same object as the first (checked below) and does not run the
    // converter again, so the count stays at 1.
    const auto second = authority->converted_command_scope<Counted>(1, convert);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(conversions, 1);
    EXPECT_TRUE(authority->command_scope_cache_filled(1));
    // Converting id 1 fills only that id's cache and leaves the global cache empty.
    for (std::uint64_t id = 2; id <= 5; ++id) {
        EXPECT_FALSE(authority->command_scope_cache_filled(id)) << id;
    }
    EXPECT_FALSE(authority->global_scope_cache_filled());

    // The unknown id fails before the converter runs, so the count is still 1.
    const auto missing = authority->converted_command_scope<Counted>(7, convert);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "missing command scope for key 7");
    EXPECT_EQ(conversions, 1);
}

TEST(AccessAuthority, GlobalScopesAreConvertedOncePerPluginKey) {
    const auto authority = make_access_authority();
    std::vector<std::size_t> seen;
    const auto convert = [&seen](const Scope& scope) -> std::expected<Counted, Error> {
        seen.push_back(scope.allow.size());
        return Counted{scope.allow.size()};
    };
    // Over three rounds, seen ends as {4, 0}: each plugin key is converted once, in the order of
    // its first request.
    for (int i = 0; i < 3; ++i) {
        const auto opener = authority->converted_global_scope<Counted>("opener", convert);
        ASSERT_TRUE(opener.has_value());
        EXPECT_EQ((*opener)->allow, 4U);
        // A plugin without a global scope reads two empty lists.
        const auto http = authority->converted_global_scope<Counted>("http", convert);
        ASSERT_TRUE(http.has_value());
        EXPECT_EQ((*http)->allow, 0U);
    }
    EXPECT_EQ(seen, (std::vector<std::size_t>{4, 0}));
    EXPECT_TRUE(authority->global_scope_cache_filled());
    // Converting global scopes leaves the command-scope caches empty.
    EXPECT_FALSE(authority->command_scope_cache_filled(1));
}

TEST(AccessAuthority, AFailedConversionIsNotKept) {
    const auto authority = make_access_authority();
    int attempts = 0;
    const auto refuse = [&attempts](const Scope&) -> std::expected<Counted, Error> {
        ++attempts;
        // The converter's error is passed back unchanged, and nothing is cached. The second call
        // therefore runs the converter again: 2 attempts, and id 2 is still not filled.
        return std::unexpected(Error{"entry does not compile"});
    };
    for (int i = 0; i < 2; ++i) {
        const auto result = authority->converted_command_scope<Counted>(2, refuse);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, "entry does not compile");
    }
    EXPECT_EQ(attempts, 2);
    EXPECT_FALSE(authority->command_scope_cache_filled(2));
}

TEST(AccessAuthority, ConvertedCallScopeFollowsTheGrants) {
    const auto authority = make_access_authority();
    const auto convert = [](const Scope& scope) -> std::expected<Counted, Error> {
        return Counted{scope.allow.size()};
    };
    // Only ids 1 and 3 are converted, so id 2 stays unfilled. The global part is http's empty
    // global scope.
    const std::vector<std::uint64_t> ids = {1, 3};
    const auto scope = authority->converted_call_scope<Counted>(ids, "http", convert);
    ASSERT_TRUE(scope.has_value());
    ASSERT_EQ(scope->command.size(), 2U);
    EXPECT_EQ(scope->command[0]->allow, 6U);
    EXPECT_EQ(scope->global->allow, 0U);
    EXPECT_TRUE(authority->command_scope_cache_filled(1));
    EXPECT_FALSE(authority->command_scope_cache_filled(2));
    EXPECT_TRUE(authority->command_scope_cache_filled(3));

    // One unknown id among the ids fails the whole call with that key.
    const std::vector<std::uint64_t> gap = {1, 8};
    EXPECT_EQ(authority->converted_call_scope<Counted>(gap, "http", convert).error().message,
              "missing command scope for key 8");
}

TEST(AccessAuthority, ReadersArrivingTogetherShareOneConversion) {
    const auto authority = make_access_authority();
    std::atomic<int> conversions = 0;
    const auto convert = [&conversions](const Scope& scope) -> std::expected<Counted, Error> {
        conversions.fetch_add(1);
        // Yielding widens the window in which the other readers arrive during the conversion.
        std::this_thread::yield();
        return Counted{scope.allow.size()};
    };
    std::vector<std::jthread> readers;
    std::vector<const Counted*> values(8, nullptr);
    for (std::size_t i = 0; i < values.size(); ++i) {
        readers.emplace_back([&, i] {
            const auto value = authority->converted_command_scope<Counted>(4, convert);
            values[i] = value ? value->get() : nullptr;
        });
    }
    // Destroying the jthreads joins them, so all results are written before they are checked.
    readers.clear();
    EXPECT_EQ(conversions.load(), 1);
    // All eight pointers are equal and non-null, so every reader got the one shared converted
    // value.
    for (const Counted* value : values) {
        EXPECT_EQ(value, values.front());
        EXPECT_NE(value, nullptr);
    }
}

} // namespace

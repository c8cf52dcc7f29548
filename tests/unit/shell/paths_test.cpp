/*
 * Checks the lexical path helpers, the base-directory lookup and the resource table. The path
 * functions work on strings alone, so each case is an input and the text expected back. The
 * directory test first sets HOME and the XDG variables in this process's environment, and the
 * resource test watches a weak_ptr to see close release the value.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "vonu/shell/paths.hpp"
#include "vonu/shell/resources.hpp"

namespace {

using namespace vonu::shell;

TEST(ShellPaths, LexicalFunctions) {
    struct Case {
        const char* input;
        const char* normalized;
    };
    // Normalizing keeps a trailing slash ("a//b/" gives "a/b/"), keeps leading .. on relative
    // paths, drops .. at the root ("/../x" gives "/x") and turns an empty or fully cancelled path
    // into ".".
    for (const auto& c : {Case{"/a/b/../c/./d", "/a/c/d"}, Case{"a//b/", "a/b/"}, Case{"../../x", "../../x"},
                          Case{"/../x", "/x"}, Case{"", "."}, Case{"./", "./"}, Case{"a/..", "."}}) {
        EXPECT_EQ(paths::normalize(c.input), c.normalized) << c.input;
    }
    // join skips empty segments and normalizes; resolve restarts at the last absolute segment and
    // starts from the given cwd when none is absolute or the list is empty.
    EXPECT_EQ(paths::join({"a", "b/../c", "", "d"}), "a/c/d");
    EXPECT_EQ(paths::resolve({"x", "/abs", "y/./z"}, "/cwd"), "/abs/y/z");
    EXPECT_EQ(paths::resolve({"x", "y"}, "/cwd"), "/cwd/x/y");
    EXPECT_EQ(paths::resolve({}, "/cwd"), "/cwd");
    EXPECT_EQ(*paths::dirname("/a/b/c.txt"), "/a/b");
    EXPECT_EQ(*paths::dirname("/a"), "/");
    // The root and a bare name have no dirname; a dotfile or a name without a dot has no
    // extension, and extname answers without the dot.
    EXPECT_FALSE(paths::dirname("/"));
    EXPECT_FALSE(paths::dirname("file"));
    EXPECT_EQ(*paths::basename("/a/b/c.tar.gz", std::nullopt), "c.tar.gz");
    EXPECT_EQ(*paths::basename("/a/b/c.tar.gz", ".gz"), "c.tar");
    EXPECT_EQ(*paths::basename("/a/b/", std::nullopt), "b");
    EXPECT_EQ(*paths::extname("/a/b/c.tar.gz"), "gz");
    EXPECT_FALSE(paths::extname("/a/.profile"));
    EXPECT_FALSE(paths::extname("/a/b"));
    EXPECT_TRUE(paths::is_absolute("/x"));
    EXPECT_FALSE(paths::is_absolute("x/y"));
    EXPECT_FALSE(paths::is_absolute(""));
}

TEST(ShellPaths, BaseDirectoriesFollowTheXdgLayout) {
    ::setenv("HOME", "/home/tester", 1);
    ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
    ::setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
    ::unsetenv("XDG_CACHE_HOME");
    const std::string id = "ai.vonu.desktop.dev";
    // An absolute XDG_DATA_HOME is used as is; the relative XDG_CONFIG_HOME is ignored in favour
    // of HOME/.config, and the unset cache variable falls back to HOME/.cache.
    EXPECT_EQ(*paths::resolve_directory(paths::BaseDirectory::app_data, id), "/xdg/data/ai.vonu.desktop.dev");
    EXPECT_EQ(*paths::resolve_directory(paths::BaseDirectory::app_config, id), "/home/tester/.config/ai.vonu.desktop.dev");
    EXPECT_EQ(*paths::resolve_directory(paths::BaseDirectory::app_cache, id), "/home/tester/.cache/ai.vonu.desktop.dev");
    EXPECT_EQ(*paths::resolve_directory(paths::BaseDirectory::home, id), "/home/tester");
    // A user directory that the user never set up is an error, not a guess.
    EXPECT_FALSE(paths::resolve_directory(paths::BaseDirectory::download, id));
}

TEST(ShellResources, CloseFreesAndUnknownIdsAreRefused) {
    ResourceTable table;
    auto value = std::make_shared<int>(7);
    std::weak_ptr<int> watch = value;
    // The table holds the only owner, so closing the id must drop the int and expire watch; a
    // second close, a later get and an id never issued all fail.
    const auto id = table.add(std::move(value));
    ASSERT_TRUE(table.get<int>(id));
    EXPECT_FALSE(table.get<double>(id)) << "another kind under the same id";
    ASSERT_TRUE(table.close(id));
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(table.close(id));
    EXPECT_FALSE(table.get<int>(id));
    EXPECT_FALSE(table.close(12345));
}

} // namespace

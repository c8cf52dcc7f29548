/*
 * Exercises the plugin key-value store in two ways: directly through Store::open, set, save and
 * reload, and as the page sees it, through "store" commands sent by a Harness. Each test works in
 * its own TempDir or PrivateXdg data directory, so files from one test never reach another. Direct
 * tests pass a path and a name to Store::open. Page tests pass only a name, which the plugin
 * places under the data directory for test_identifier. The last test forks a writer and kills it,
 * checking that a save is never seen half done.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "harness.hpp"
#include "vonu/shell/plugins/plugins.hpp"
#include "vonu/shell/plugins/store.hpp"

namespace {

using namespace plugins_test;
using nlohmann::json;
using vonu::shell::plugins::Store;
using vonu::shell::plugins::StoreOptions;

// Clearing auto_save means the store touches its file only when save() is called. Tests that read
// the file at a chosen moment rely on this, since a timer could otherwise write in between.
StoreOptions manual_saves() {
    StoreOptions options;
    options.auto_save = std::nullopt;
    return options;
}

// Stores one value of every JSON kind, including a non-ASCII string, a null and nested containers.
// It then reopens the file and compares each key, the count, the raw file and the file's
// permission bits.
TEST(PluginsStore, RoundTripKeepsEveryValueType) {
    TempDir dir;
    const json values = {{"text", "héllo"},       {"number", 42.5},
                         {"flag", true},          {"nothing", nullptr},
                         {"list", {1, "two", 3}}, {"object", {{"nested", {{"deep", 1}}}}}};
    {
        // The block ends the first store's life before the same file is opened again, so the
        // second store sees only what save() put on disk.
        auto store = Store::open(dir.path() / "round.json", "round.json", manual_saves());
        ASSERT_TRUE(store) << store.error().message;
        for (const auto& [key, value] : values.items()) {
            (*store)->set(key, value);
        }
        ASSERT_TRUE((*store)->save());
        // A successful save() clears the dirty flag.
        EXPECT_FALSE((*store)->dirty());
    }
    auto again = Store::open(dir.path() / "round.json", "round.json", manual_saves());
    ASSERT_TRUE(again) << again.error().message;
    for (const auto& [key, value] : values.items()) {
        EXPECT_EQ((*again)->get(key), std::optional<json>(value)) << key;
    }
    EXPECT_EQ((*again)->length(), values.size());
    // The file itself must parse to exactly the values written, with no extra wrapping or keys.
    EXPECT_EQ(json::parse(read_text(dir.path() / "round.json")), values);
    // Masking with perms::all drops non-permission bits. What is left must be read and write for
    // the owner only, with nothing for group or others.
    EXPECT_EQ(std::filesystem::status(dir.path() / "round.json").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Runs a table of commands in order against one store loaded with the default theme=dark. Each row
// depends on the state that the rows before it left behind.
TEST(PluginsStore, CommandsAnswerAsThePageExpects) {
    PrivateXdg xdg;
    Harness h(plugins(vonu::shell::plugins::make_store_plugin()));
    auto loaded = h.call("store", "load",
                         {{"path", "settings.json"}, {"options", {{"defaults", {{"theme", "dark"}}}}}});
    ASSERT_TRUE(loaded.ok) << loaded.value;
    // The resource id from load is put into the args and expected answers of the later rows.
    const json rid = loaded.value;
    ASSERT_TRUE(rid.is_number_unsigned());

    struct Case {
        const char* command;
        json args;
        bool ok;
        json expected;
    };
    // "get" answers [value, found], so a stored null ([null, true]) differs from a missing key
    // ([null, false]). Loading the same path again gives back the same id. "delete" answers
    // whether the key was there, true the first time and false the second. "reset" returns to the
    // defaults only. "reload" then brings back the saved volume=7 ("empty" was deleted before the
    // save). keys, values and entries come out in key order: empty, theme, volume.
    const Case cases[] = {
        {"get_store", {{"path", "settings.json"}}, true, rid},
        {"get_store", {{"path", "other.json"}}, true, nullptr},
        {"load", {{"path", "settings.json"}}, true, rid},
        {"get", {{"rid", rid}, {"key", "theme"}}, true, {"dark", true}},
        {"set", {{"rid", rid}, {"key", "volume"}, {"value", 7}}, true, nullptr},
        {"set", {{"rid", rid}, {"key", "empty"}, {"value", nullptr}}, true, nullptr},
        {"get", {{"rid", rid}, {"key", "empty"}}, true, {nullptr, true}},
        {"get", {{"rid", rid}, {"key", "missing"}}, true, {nullptr, false}},
        {"has", {{"rid", rid}, {"key", "volume"}}, true, true},
        {"has", {{"rid", rid}, {"key", "missing"}}, true, false},
        {"keys", {{"rid", rid}}, true, {"empty", "theme", "volume"}},
        {"values", {{"rid", rid}}, true, {nullptr, "dark", 7}},
        {"entries",
         {{"rid", rid}},
         true,
         json::array(
             {json::array({"empty", nullptr}), json::array({"theme", "dark"}), json::array({"volume", 7})})},
        {"length", {{"rid", rid}}, true, 3},
        {"delete", {{"rid", rid}, {"key", "empty"}}, true, true},
        {"delete", {{"rid", rid}, {"key", "empty"}}, true, false},
        {"save", {{"rid", rid}}, true, nullptr},
        {"reset", {{"rid", rid}}, true, nullptr},
        {"entries", {{"rid", rid}}, true, json::array({json::array({"theme", "dark"})})},
        {"reload", {{"rid", rid}}, true, nullptr},
        {"get", {{"rid", rid}, {"key", "volume"}}, true, {7, true}},
        {"clear", {{"rid", rid}}, true, nullptr},
        {"length", {{"rid", rid}}, true, 0},
        {"get", {{"rid", 999}, {"key", "x"}}, false, "no store is loaded with resource id 999"},
        {"get",
         {{"rid", rid}},
         false,
         "invalid args `key` for command `plugin:store|get`: expected a string"},
        {"keys", json::object(), false,
         "invalid args `rid` for command `plugin:store|keys`: expected the resource id of a loaded store"},
        {"load",
         {{"path", 3}},
         false,
         "invalid args `path` for command `plugin:store|load`: expected a string"},
        {"load",
         {{"path", "x.json"}, {"options", {{"autoSave", "soon"}}}},
         false,
         "invalid args `options` for command `plugin:store|load`: `autoSave` must be a boolean or a number "
         "of "
         "milliseconds"},
        {"frobnicate", {{"rid", rid}}, false, "unknown command plugin:store|frobnicate"},
    };
    // Every answer is checked, failures included. The message shows the command, its args and the
    // value that came back.
    for (const auto& c : cases) {
        auto answer = h.call("store", c.command, c.args);
        EXPECT_EQ(answer.ok, c.ok) << c.command << " " << c.args << " -> " << answer.value;
        EXPECT_EQ(answer.value, c.expected) << c.command << " " << c.args;
    }
    // Only the explicit "save" row reached the file. It holds theme from the defaults and volume;
    // the later reset and clear are not on disk when this is checked.
    EXPECT_EQ(json::parse(read_text(xdg.data() / test_identifier / "settings.json")),
              (json{{"theme", "dark"}, {"volume", 7}}));
}

// With autoSave=10 a set reaches the file without any save call. A store with autoSave=false must
// still be written when the plugin receives the Exit run event.
TEST(PluginsStore, ChangesAreWrittenSoonAfterwardsAndAtExit) {
    PrivateXdg xdg;
    const auto file = xdg.data() / test_identifier / "auto.json";
    {
        Harness h(plugins(vonu::shell::plugins::make_store_plugin()));
        auto rid = h.call("store", "load", {{"path", "auto.json"}, {"options", {{"autoSave", 10}}}}).value;
        ASSERT_TRUE(h.call("store", "set", {{"rid", rid}, {"key", "a"}, {"value", 1}}).ok);
        // Polls every 10 ms for up to 5 s, so a slow machine does not fail the test while a store
        // that never writes still does.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(json::parse(read_text(file)), (json{{"a", 1}}));

        auto manual =
            h.call("store", "load", {{"path", "manual.json"}, {"options", {{"autoSave", false}}}}).value;
        ASSERT_TRUE(h.call("store", "set", {{"rid", manual}, {"key", "b"}, {"value", 2}}).ok);
        vonu::shell::RunEvent exit = vonu::shell::Exit{0};
        // Hands Exit straight to the plugin's on_run_event. manual.json is read only after the
        // harness is gone.
        h.handle().plugin("store")->on_run_event(h.handle(), exit);
    }
    EXPECT_EQ(json::parse(read_text(xdg.data() / test_identifier / "manual.json")), (json{{"b", 2}}));
}

// Defaults show through while no file exists. After the file is replaced from outside, reload
// shows only the file's keys, with no defaults mixed in. Once the file is removed, reload falls
// back to the defaults alone.
TEST(PluginsStore, ReloadReadsWhatIsOnDisk) {
    TempDir dir;
    const auto file = dir.path() / "shared.json";
    StoreOptions options = manual_saves();
    options.defaults = {{"fallback", true}};
    auto store = Store::open(file, "shared.json", options);
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->get("fallback"), std::optional<json>(true));

    // write_file_atomically stands in for a second writer changing the file behind the store's
    // back.
    ASSERT_TRUE(vonu::shell::plugins::write_file_atomically(file, R"({"written": "elsewhere"})"));
    ASSERT_TRUE((*store)->reload());
    EXPECT_EQ((*store)->keys(), std::vector<std::string>{"written"});
    EXPECT_EQ((*store)->get("written"), std::optional<json>("elsewhere"));

    std::filesystem::remove(file);
    ASSERT_TRUE((*store)->reload());
    EXPECT_EQ((*store)->keys(), std::vector<std::string>{"fallback"});
}

// A truncated object, a top-level array and leading control bytes must each make open fail. The
// message must name the path and the reason, and the file must keep its bytes.
TEST(PluginsStore, CorruptFileIsReportedAndLeftAlone) {
    TempDir dir;
    struct Case {
        const char* content;
        const char* reason;
    };
    for (const Case& c : {Case{"{\"half\": ", "not valid JSON"}, Case{"[1, 2]", "not a JSON object"},
                          Case{"\x01\x02garbage", "not valid JSON"}}) {
        const auto file = dir.path() / "broken.json";
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << c.content;
        }
        auto store = Store::open(file, "broken.json", manual_saves());
        ASSERT_FALSE(store) << c.content;
        // The error text must hold the full file path, so the user can find the broken file.
        EXPECT_NE(store.error().message.find(file.string()), std::string::npos) << store.error().message;
        EXPECT_NE(store.error().message.find(c.reason), std::string::npos) << store.error().message;
        // Opening must not rewrite, truncate or replace a file it could not parse.
        EXPECT_EQ(read_text(file), c.content);
    }

    // A loaded store whose file turns corrupt keeps its content and does not write over the file.
    const auto file = dir.path() / "later.json";
    auto store = Store::open(file, "later.json", manual_saves());
    ASSERT_TRUE(store);
    (*store)->set("kept", 1);
    ASSERT_TRUE((*store)->save());
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << "{oops";
    }
    // Reload fails on the corrupt file but keeps the store's content in memory ("kept" is still
    // 1), and the bad file is left as it is.
    auto reloaded = (*store)->reload();
    ASSERT_FALSE(reloaded);
    EXPECT_NE(reloaded.error().message.find("corrupt"), std::string::npos);
    EXPECT_EQ((*store)->get("kept"), std::optional<json>(1));
    EXPECT_EQ(read_text(file), "{oops");

    // Through the page: the load fails with the reason and the file stays.
    PrivateXdg xdg;
    // Creates the app's data folder first, so the broken file exists before the plugin looks for
    // it.
    std::filesystem::create_directories(xdg.data() / test_identifier);
    {
        std::ofstream out(xdg.data() / test_identifier / "page.json");
        out << "{nope";
    }
    Harness h(plugins(vonu::shell::plugins::make_store_plugin()));
    auto answer = h.call("store", "load", {{"path", "page.json"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.value.get<std::string>().find("corrupt"), std::string::npos) << answer.value;
    EXPECT_EQ(read_text(xdg.data() / test_identifier / "page.json"), "{nope");
}

// store_file_path joins a name under base. "./here.json" is normalised. It refuses: an empty name,
// an absolute path, any name whose ".." climbs above base ("a/../../outside.json"), a name that
// ends at base itself (".", "a/..") and a name ending in a separator.
TEST(PluginsStore, PathsStayInsideTheDataDirectory) {
    const std::filesystem::path base = "/data/app";
    struct Case {
        const char* name;
        const char* expected; // empty: refused
    };
    const Case cases[] = {
        {"settings.json", "/data/app/settings.json"},
        {"clerk-store", "/data/app/clerk-store"},
        {"nested/dir/x.json", "/data/app/nested/dir/x.json"},
        {"./here.json", "/data/app/here.json"},
        {"", ""},
        {"/etc/passwd", ""},
        {"../outside.json", ""},
        {"a/../../outside.json", ""},
        {"a/..", ""},
        {"..", ""},
        {".", ""},
        {"dir/", ""},
    };
    for (const auto& c : cases) {
        auto path = vonu::shell::plugins::store_file_path(base, c.name);
        // An empty expected string marks a name that must be refused; the message prints the path
        // if one came back anyway.
        if (*c.expected == '\0') {
            EXPECT_FALSE(path) << c.name << " -> " << (path ? path->string() : "");
        } else {
            ASSERT_TRUE(path) << c.name << ": " << path.error().message;
            EXPECT_EQ(*path, c.expected);
        }
    }

    PrivateXdg xdg;
    Harness h(plugins(vonu::shell::plugins::make_store_plugin()));
    // Through the page, the same kinds of names fail for both load and get_store, and each failure
    // is a string message.
    for (const char* name : {"../escape.json", "/tmp/escape.json", ""}) {
        auto answer = h.call("store", "load", {{"path", name}});
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_TRUE(answer.value.is_string());
        EXPECT_FALSE(h.call("store", "get_store", {{"path", name}}).ok) << name;
    }
    // No file was created one level above the app's folder.
    EXPECT_FALSE(std::filesystem::exists(xdg.data() / "escape.json"));
}

// Links inside the data folder lead nowhere: a store whose name passes through a linked folder, or
// is itself a link, is neither read nor written, and nothing outside the folder changes. The data
// folder itself may be reached through a link (it is the user's).
TEST(PluginsStore, NamesDoNotFollowLinksOutOfTheDataDirectory) {
    PrivateXdg xdg;
    TempDir outside;
    const auto app_data = xdg.data() / test_identifier;
    std::filesystem::create_directories(app_data / "real");
    std::ofstream(outside.path() / "secret.json") << R"({"secret": "outside"})";
    // Sets up four kinds of link: a linked folder at the top of the data folder, a linked folder
    // inside a real one, a file link to an outside file, and a link to an outside file that does
    // not exist.
    std::filesystem::create_directory_symlink(outside.path(), app_data / "linked");
    std::filesystem::create_directory_symlink(outside.path(), app_data / "real" / "deeper");
    std::filesystem::create_symlink(outside.path() / "secret.json", app_data / "leak.json");
    std::filesystem::create_symlink(outside.path() / "planted.json", app_data / "dangling.json");

    Harness h(plugins(vonu::shell::plugins::make_store_plugin()));
    for (const char* name : {"linked/secret.json", "linked/new.json", "real/deeper/new.json", "leak.json",
                             "dangling.json", "linked/sub/new.json"}) {
        auto loaded = h.call("store", "load", {{"path", name}, {"options", {{"autoSave", false}}}});
        // Either result is allowed for each name. A refusal must mention "link". A successful load
        // must show none of the outside content, and its save must fail.
        if (loaded.ok) {
            // Whatever was loaded must not come from outside, and saving must not land there.
            EXPECT_EQ(h.call("store", "get", {{"rid", loaded.value}, {"key", "secret"}}).value,
                      json::array({nullptr, false}))
                << name;
            ASSERT_TRUE(h.call("store", "set", {{"rid", loaded.value}, {"key", "planted"}, {"value", 1}}).ok);
            EXPECT_FALSE(h.call("store", "save", {{"rid", loaded.value}}).ok) << name << " was saved";
        } else {
            EXPECT_NE(loaded.value.get<std::string>().find("link"), std::string::npos) << name << ": " << loaded.value;
        }
    }
    // Afterwards the outside folder may hold only the untouched secret.json. A planted.json or
    // new.json there would mean a write went through a link.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(outside.path())) {
        left.push_back(entry.path().lexically_relative(outside.path()).string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"secret.json"});
    EXPECT_EQ(read_text(outside.path() / "secret.json"), R"({"secret": "outside"})");

    // Real folders and a linked data folder still work.
    auto nested = h.call("store", "load", {{"path", "real/nested/ok.json"}});
    ASSERT_TRUE(nested.ok) << nested.value;
    ASSERT_TRUE(h.call("store", "set", {{"rid", nested.value}, {"key", "k"}, {"value", "v"}}).ok);
    ASSERT_TRUE(h.call("store", "save", {{"rid", nested.value}}).ok);
    EXPECT_EQ(json::parse(read_text(app_data / "real" / "nested" / "ok.json")), json({{"k", "v"}}));
}

// A store file nested deeper than the bridge lets any value be is refused as corrupt, not walked.
TEST(PluginsStore, DeeplyNestedFileIsRefusedAsCorrupt) {
    PrivateXdg xdg;
    std::filesystem::create_directories(xdg.data() / test_identifier);
    // 100000 nested arrays inside one value. Loading must fail as "corrupt" and leave the file as
    // it was.
    const std::string deep = "{\"k\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    std::ofstream(xdg.data() / test_identifier / "deep.json") << deep;
    Harness h(plugins(vonu::shell::plugins::make_store_plugin()));
    auto answer = h.call("store", "load", {{"path", "deep.json"}});
    ASSERT_FALSE(answer.ok);
    EXPECT_NE(answer.value.get<std::string>().find("corrupt"), std::string::npos) << answer.value;
    EXPECT_EQ(read_text(xdg.data() / test_identifier / "deep.json"), deep);
}

// A writer killed at any moment leaves the old file or the new one, never a mix or a stub.
TEST(PluginsStore, KilledWriterLeavesOldOrNewFile) {
    // A child process saves in a loop, switching between two versions, until the parent sends
    // SIGKILL after a random delay. After each kill the file must parse and equal one version
    // exactly.
    TempDir dir;
    const auto file = dir.path() / "atomic.json";
    // Large enough that a kill often lands inside a write.
    const json first = {{"version", "first"}, {"payload", std::string(96 * 1024, 'a')}};
    // The two payloads differ in length, so a torn write shows up as bad JSON or as a mix of the
    // versions.
    const json second = {{"version", "second"}, {"payload", std::string(160 * 1024, 'b')}};
    ASSERT_TRUE(vonu::shell::plugins::write_file_atomically(file, first.dump()));

    // A fixed seed gives the same 30 delays on every run, up to 200 ms each.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay_us(0, 200000);
    int saw_second = 0;
    for (int round = 0; round < 30; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // Child side. _exit skips the atexit handlers and stdio flushing it shares with the test
        // process. If open fails, exit code 3 makes the WIFSIGNALED check below fail.
        if (child == 0) {
            auto store = Store::open(file, "atomic.json", manual_saves());
            if (!store) {
                ::_exit(3);
            }
            // The loop has no end, so only the signal stops the child.
            for (int i = 0;; ++i) {
                const json& next = i % 2 == 0 ? second : first;
                (*store)->set("version", next["version"]);
                (*store)->set("payload", next["payload"]);
                (void)(*store)->save();
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;

        // With exceptions off, a file that does not parse comes back discarded instead of
        // throwing.
        auto content = json::parse(read_text(file), nullptr, false);
        ASSERT_FALSE(content.is_discarded()) << "torn file in round " << round;
        ASSERT_TRUE(content == first || content == second) << "mixed file in round " << round;
        // Counts the rounds that ended on the second version, as evidence that saves were
        // finishing in the child.
        saw_second += content == second ? 1 : 0;
    }
    // The writer did get through some writes (otherwise the test proves nothing).
    EXPECT_GT(saw_second, 0);
}

} // namespace

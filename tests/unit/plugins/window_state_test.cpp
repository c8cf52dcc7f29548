/*
 * Tests the window-state plugin. It writes each window's geometry to .window-state.json under the
 * private config folder and applies the saved values when windows are created. A harness with a
 * scripted backend acts as the user moving, resizing, hiding and closing windows. Each test then
 * reads the file or starts a second harness over the same folder and checks what was restored.
 * Other tests cover the command interface with flag masks, denied windows, and files that are
 * broken or hold hostile values.
 */
#include "harness.hpp"
#include "vonu/shell/plugins/plugins.hpp"

namespace {

using namespace plugins_test;
using nlohmann::json;
using vonu::shell::Position;
using vonu::shell::Size;
using vonu::shell::WindowConfig;
using vonu::shell::WindowGeometry;
using vonu::shell::WindowGeometryChange;
namespace p = vonu::shell::plugins;

// By default builds one window titled "Main". The tests reach it by the label "main".
Harness window_state_app(std::vector<WindowConfig> windows = {WindowConfig{.title = "Main"}},
                         p::WindowStateOptions options = {}) {
    return Harness(plugins(p::make_window_state_plugin(std::move(options))), std::move(windows));
}

// The state file lives under the config folder, unlike the store plugin's files, which go under
// the data folder.
std::filesystem::path state_file(const PrivateXdg& xdg) {
    return xdg.config() / test_identifier / ".window-state.json";
}

// Closing a window writes its entry with all eight fields. A later harness over the same folder
// creates "main" at the saved place and size.
TEST(PluginsWindowState, GeometrySavedOnCloseIsRestoredAtCreation) {
    PrivateXdg xdg;
    {
        auto h = window_state_app();
        h.backend->user_set_geometry("main", {.position = Position{120, 80}, .size = Size{900, 700}});
        h.backend->user_close("main");
    }
    EXPECT_EQ(json::parse(read_text(state_file(xdg)))["main"], (json{{"x", 120},
                                                                     {"y", 80},
                                                                     {"width", 900},
                                                                     {"height", 700},
                                                                     {"maximized", false},
                                                                     {"visible", true},
                                                                     {"decorated", true},
                                                                     {"fullscreen", false}}));

    auto h = window_state_app();
    EXPECT_EQ(h.handle().get_window("main")->geometry().value(),
              (WindowGeometry{.position = {120, 80}, .size = {900, 700}}));
}

// An exit request saves every open window. For a maximised window the saved x, y, width and height
// are the last normal geometry (10,20 640x480), not the full screen, together with maximized=true
// and decorated=false.
TEST(PluginsWindowState, ExitRequestSavesEveryWindowAndStatesKeepTheNormalPlace) {
    PrivateXdg xdg;
    {
        auto h = window_state_app(
            {WindowConfig{.title = "Main"}, WindowConfig{.label = "popout-chat", .width = 460}});
        h.backend->user_set_geometry("main", {.position = Position{10, 20}, .size = Size{640, 480}});
        // Maximised: the window fills the screen, but the place it returns to is kept.
        h.backend->user_set_geometry(
            "main",
            {.position = Position{0, 0}, .size = Size{1280, 1024}, .maximized = true, .decorated = false});
        h.backend->user_set_geometry("popout-chat", {.position = Position{700, 30}, .size = Size{460, 620}});
        ASSERT_TRUE(h.handle().get_window("popout-chat")->hide());
        h.handle().exit(0);
    }
    const auto saved = json::parse(read_text(state_file(xdg)));
    EXPECT_EQ(saved["main"], (json{{"x", 10},
                                   {"y", 20},
                                   {"width", 640},
                                   {"height", 480},
                                   {"maximized", true},
                                   {"visible", true},
                                   {"decorated", false},
                                   {"fullscreen", false}}));
    // The popout was hidden before the exit, so it is saved as not visible.
    EXPECT_EQ(saved["popout-chat"]["visible"], false);
    EXPECT_EQ(saved["popout-chat"]["x"], 700);

    auto h =
        window_state_app({WindowConfig{.title = "Main"}, WindowConfig{.label = "popout-chat", .width = 460}});
    EXPECT_EQ(
        h.handle().get_window("main")->geometry().value(),
        (WindowGeometry{.position = {10, 20}, .size = {640, 480}, .maximized = true, .decorated = false}));
    // A window hidden at the last exit still opens visible when the program opens it.
    auto popout = h.handle().get_window("popout-chat")->geometry().value();
    // The visible=false entry is not applied at creation, but the saved position is.
    EXPECT_TRUE(popout.visible);
    EXPECT_EQ(popout.position, (Position{700, 30}));
}

// save_window_state writes the current geometry. The window is then moved with set_geometry, so
// the plugin hears of no change. As the checks show, restore_state with flags=1 brings back only
// the size, and without flags it brings back the position too.
TEST(PluginsWindowState, CommandsSaveAndRestoreChosenAspects) {
    PrivateXdg xdg;
    auto h = window_state_app();
    EXPECT_EQ(h.call("window-state", "filename").value, ".window-state.json");

    h.backend->user_set_geometry("main", {.position = Position{50, 60}, .size = Size{500, 400}});
    ASSERT_TRUE(h.call("window-state", "save_window_state", {{"flags", 0x3f}}).ok);
    EXPECT_EQ(json::parse(read_text(state_file(xdg)))["main"]["width"], 500);

    // Moved and resized afterwards without telling the plugin (no event): restore only the size.
    ASSERT_TRUE(h.handle().get_window("main")->set_geometry(
        {.position = Position{300, 300}, .size = Size{200, 200}}));
    auto restored = h.call("window-state", "restore_state", {{"label", "main"}, {"flags", 1}});
    ASSERT_TRUE(restored.ok) << restored.value;
    auto geometry = h.handle().get_window("main")->geometry().value();
    EXPECT_EQ(geometry.size, (Size{500, 400}));
    EXPECT_EQ(geometry.position, (Position{300, 300}));
    ASSERT_TRUE(h.call("window-state", "restore_state", {{"label", "main"}}).ok);
    EXPECT_EQ(h.handle().get_window("main")->geometry()->position, (Position{50, 60}));

    struct Case {
        const char* command;
        json args;
        json message;
    };
    // Each refusal must answer with exactly this text: an unknown label, a missing label, and
    // flags that are not a number.
    const Case refused[] = {
        {"restore_state", {{"label", "nowhere"}, {"flags", 1}}, "window not found: nowhere"},
        {"restore_state",
         {{"flags", 1}},
         "invalid args `label` for command `plugin:window-state|restore_state`: expected a string"},
        {"save_window_state",
         {{"flags", "all"}},
         "invalid args `flags` for command `plugin:window-state|save_window_state`: expected a bit mask"},
    };
    for (const auto& c : refused) {
        auto answer = h.call("window-state", c.command, c.args);
        EXPECT_FALSE(answer.ok) << c.command;
        EXPECT_EQ(answer.value, c.message);
    }
}

// The file already holds a 300x300 entry for "secret". Because "secret" is denylisted, it opens
// with its configured width and a height of 600 instead. After a user resize and a save, the file
// still holds the old entry untouched, while "main" is saved as normal.
TEST(PluginsWindowState, DeniedWindowsAreNeitherSavedNorRestored) {
    PrivateXdg xdg;
    std::filesystem::create_directories(state_file(xdg).parent_path());
    {
        std::ofstream out(state_file(xdg));
        out << R"({"secret": {"x": 5, "y": 5, "width": 300, "height": 300}})";
    }
    p::WindowStateOptions options;
    options.denylist = {"secret"};
    auto h = window_state_app({WindowConfig{.title = "Main"}, WindowConfig{.label = "secret", .width = 800}},
                              options);
    EXPECT_EQ(h.handle().get_window("secret")->geometry()->size, (Size{800, 600}));
    h.backend->user_set_geometry("secret", {.size = Size{10, 10}});
    ASSERT_TRUE(h.call("window-state", "save_window_state").ok);
    const auto saved = json::parse(read_text(state_file(xdg)));
    EXPECT_EQ(saved["secret"]["width"], 300);
    EXPECT_TRUE(saved.contains("main"));
}

// A state file that does not parse is skipped, and the window keeps the 800x600 size.
TEST(PluginsWindowState, UnreadableFileIsIgnored) {
    PrivateXdg xdg;
    std::filesystem::create_directories(state_file(xdg).parent_path());
    {
        std::ofstream out(state_file(xdg));
        out << "{broken";
    }
    auto h = window_state_app();
    EXPECT_EQ(h.handle().get_window("main")->geometry()->size, (Size{800, 600}));
}

// A state file is outside input: each value that is not a finite number, lies out of range or
// puts the window off every monitor is ignored on its own, and the configured value is used.
TEST(PluginsWindowState, HostileSavedValuesFallBackFieldByField) {
    struct Case {
        const char* saved;
        WindowGeometry expected;
    };
    const Case cases[] = {
        {R"({"x": 10, "y": 20, "width": 100000, "height": 100000})", {.position = {10, 20}, .size = {800, 600}}},
        {R"({"x": 10, "y": 20, "width": 5000, "height": 700})", {.position = {10, 20}, .size = {1920, 700}}},
        {R"({"x": 1e300, "y": 0, "width": 5e9, "height": -3})", {.position = {0, 0}, .size = {800, 600}}},
        {R"({"x": -1e300, "y": -1e300, "width": 0, "height": 640})", {.position = {0, 0}, .size = {800, 640}}},
        {R"({"x": -5000, "y": -5000, "width": 640, "height": 480})", {.position = {0, 0}, .size = {640, 480}}},
        {R"({"x": 3000, "y": 10, "width": 640, "height": 480})", {.position = {0, 0}, .size = {640, 480}}},
        {R"({"x": 1900, "y": 1000, "width": 640, "height": 480})", {.position = {1900, 1000}, .size = {640, 480}}},
        {R"({"x": "10", "y": null, "width": true, "height": [1]})", {.position = {0, 0}, .size = {800, 600}}},
        {R"({"x": 10, "width": 1e-300, "height": 2147483648})", {.position = {0, 0}, .size = {800, 600}}},
        {R"({"width": 1e400})", {.position = {0, 0}, .size = {800, 600}}},
    };
    for (const auto& [saved, expected] : cases) {
        PrivateXdg xdg;
        std::filesystem::create_directories(state_file(xdg).parent_path());
        // Wraps the row's object as the entry for "main".
        std::ofstream(state_file(xdg)) << R"({"main": )" << saved << "}";
        auto h = window_state_app();
        EXPECT_EQ(h.handle().get_window("main")->geometry().value(), expected) << saved;
    }
}

} // namespace

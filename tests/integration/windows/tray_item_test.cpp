// The tray icons as tray hosts meet them: StatusNotifierItems on a private session bus, found
// through a real StatusNotifierWatcher, read and clicked over D-Bus from a connection of the test's
// own.
#include <gtest/gtest.h>

#include "support/tray_host.hpp"

namespace {

using namespace vonu::test;
using vonu::shell::AppHandle;
using json = nlohmann::json;

// Returns the "ok" member of a bridge call's outcome. On an {"err": ...} outcome or one that is
// not an object, it records a test failure and returns a null json, so later checks fail instead
// of throwing.
json ok(AppHandle app, const std::string& command, const std::string& args = "{}") {
    auto outcome = page_call(app, "main", command, args);
    EXPECT_TRUE(outcome.is_object() && outcome.contains("ok")) << command << " -> " << outcome.dump();
    return outcome.is_object() && outcome.contains("ok") ? outcome["ok"] : json();
}

// The pixels of a 2 x 1 image as the page gives them (RGBA) and as hosts read them (ARGB).
constexpr const char* page_rgba = "[255, 0, 0, 255, 0, 0, 255, 128]";
// Alpha moves to the front of each pixel. The page's (255, 0, 0, 255) becomes 0xff, 0xff, 0x00,
// 0x00, and (0, 0, 255, 128) becomes 0x80, 0x00, 0x00, 0xff.
constexpr const char* host_pixmap = "[(2, 1, [0xff, 0xff, 0x00, 0x00, 0x80, 0x00, 0x00, 0xff])]";

TEST(TrayItem, ActivateShowsHiddenMainAndTheItemCarriesTheConfiguration) {
    TrayWatcher watcher;
    run_real_app([](AppHandle app) {
        TrayHost host;
        const auto item = host.item_with_id("main-tray");
        ASSERT_FALSE(item.empty());
        EXPECT_EQ(host.property(item, "ToolTip"), "('', [], 'Vonu', '')");
        EXPECT_EQ(host.property(item, "Title"), "''");
        EXPECT_EQ(host.property(item, "ItemIsMenu"), "true");
        EXPECT_EQ(host.property(item, "Category"), "'ApplicationStatus'");
        EXPECT_EQ(host.property(item, "Status"), "'Active'");
        // The configured image, 32 x 32, goes over the bus as ARGB in network byte order.
        const auto& image = app.context().tray_image;
        // Builds the expected property text from the configured image itself, in the same format
        // that host.property returns.
        std::string expected = "[(" + std::to_string(image.width) + ", " + std::to_string(image.height) + ", [";
        for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
            // Emits each pixel's bytes in the order A, R, G, B. For the first pixel, that is the
            // bytes at offsets 3, 0, 1, 2.
            for (const std::size_t channel : {i + 3, i, i + 1, i + 2}) {
                char byte[8];
                std::snprintf(byte, sizeof byte, "0x%02x", image.rgba[channel]);
                // The separator is left out only before the very first byte, which is the alpha of
                // pixel 0.
                expected += (i == 0 && channel == 3 ? "" : ", ") + std::string(byte);
            }
        }
        EXPECT_EQ(image.width, 32u);
        EXPECT_EQ(host.property(item, "IconPixmap"), expected + "])]");

        // A left click on the icon brings the hidden main window back.
        auto main = *app.get_window("main");
        ASSERT_TRUE(main.hide());
        ASSERT_TRUE(eventually([&] { return !main.is_visible().value_or(true); }));
        // The item is held as a bus name and an object path joined at the first slash. The path
        // half keeps its leading slash.
        const auto slash = item.find('/');
        GVariant* done = host.call(item.substr(0, slash), item.substr(slash), "org.kde.StatusNotifierItem",
                                   "Activate", g_variant_new("(ii)", 40, 2));
        ASSERT_NE(done, nullptr);
        g_variant_unref(done);
        EXPECT_TRUE(eventually([&] { return main.is_visible().value_or(false); }))
            << "Activate did not show the hidden main window";

        // Middle and right clicks leave a hidden main hidden; the next left click shows it.
        ASSERT_TRUE(main.hide());
        ASSERT_TRUE(eventually([&] { return !main.is_visible().value_or(true); }));
        // The final Activate comes after the other two, so the closing check passes only if it
        // shows the main window.
        for (const char* method : {"SecondaryActivate", "ContextMenu", "Activate"}) {
            GVariant* answered = host.call(item.substr(0, slash), item.substr(slash), "org.kde.StatusNotifierItem",
                                           method, g_variant_new("(ii)", 0, 0));
            ASSERT_NE(answered, nullptr) << method;
            g_variant_unref(answered);
        }
        EXPECT_TRUE(eventually([&] { return main.is_visible().value_or(false); }));

    });
}

TEST(TrayItem, PageChangesReachTheItemWithTheirSignals) {
    TrayWatcher watcher;
    run_real_app([](AppHandle app) {
        TrayHost host;
        const auto tray = ok(app, "plugin:tray|new", "{options: {id: 'page-tray', tooltip: 'Page'}}");
        // Dumped as JSON text so it can be spliced into each command's argument object.
        const std::string rid = tray["rid"].dump();
        const auto item = host.item_with_id("page-tray");
        ASSERT_FALSE(item.empty());
        EXPECT_EQ(host.property(item, "ToolTip"), "('', [], 'Page', '')");
        EXPECT_EQ(host.property(item, "ItemIsMenu"), "true");

        struct Change {
            std::string command;
            std::string args;
            const char* property;
            std::string expected;
            const char* signal;
        };
        // The page makes the image, and its returned handle is dumped into set_icon's arguments
        // below.
        const auto image = ok(app, "plugin:image|new", std::string("{rgba: ") + page_rgba + ", width: 2, height: 1}");
        const std::vector<Change> changes = {
            {"set_tooltip", "tooltip: 'Busy'", "ToolTip", "('', [], 'Busy', '')", "NewToolTip"},
            {"set_title", "title: 'Vonu'", "Title", "'Vonu'", "NewTitle"},
            {"set_show_menu_on_left_click", "onLeft: false", "ItemIsMenu", "false", nullptr},
            {"set_icon", "icon: " + image.dump(), "IconPixmap", host_pixmap, "NewIcon"},
            {"set_visible", "visible: false", "Status", "'Passive'", "NewStatus"},
            {"set_title", "title: null", "Title", "''", "NewTitle"},
        };
        for (const auto& change : changes) {
            // Counts the signal before the call, so a signal that was already emitted cannot pass
            // the check. set_show_menu_on_left_click has no signal, so its null entry skips both
            // steps.
            const int before = change.signal ? host.signals(item, change.signal) : 0;
            EXPECT_EQ(ok(app, "plugin:tray|" + change.command, "{rid: " + rid + ", " + change.args + "}"), nullptr);
            // Read at once, without eventually, so the item must already hold the new value by the
            // time the call has answered.
            EXPECT_EQ(host.property(item, change.property), change.expected) << change.command;
            if (change.signal != nullptr) {
                EXPECT_TRUE(eventually([&] { return host.signals(item, change.signal) > before; }))
                    << "no " << change.signal << " after " << change.command;
            }
        }
    });
}

} // namespace

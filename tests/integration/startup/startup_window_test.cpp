// The app's real start-up on GTK/WebKitGTK: the configured main window opens on the embedded page.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "exit_handling.hpp"
#include "startup.hpp"
#include "vonu/config/context.hpp"
#include "vonu/shell/assets/embedded.hpp"
#include "vonu/shell/gtk/backend.hpp"

namespace {

using namespace std::chrono_literals;

TEST(StartupWindow, MainWindowOpensOnTheEmbeddedPage) {
    auto builder = vonu::app::make_builder();
    auto context = vonu::app::create_context_on_thread(
        [] { return vonu::config::build_app_context(vonu::shell::assets::embedded_asset_table()); });
    auto app = builder.build(std::move(context), vonu::shell::gtk::make_backend());
    ASSERT_TRUE(app) << app.error().message;
    auto handle = app->handle();

    std::string title;
    std::optional<vonu::shell::Size> size;
    std::string page_state;
    std::thread checker([&] {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        auto main = handle.get_window("main");
        if (main) {
            title = main->title().value_or("");
            size = main->inner_size().value_or(vonu::shell::Size{});
            // Wait (with a deadline) until the page has run its scripts.
            while (std::chrono::steady_clock::now() < deadline) {
                auto state = main->evaluate(
                    // The document's own address: the page's router may rewrite location.href.
                    "JSON.stringify([document.readyState, "
                    "performance.getEntriesByType('navigation')[0].name, "
                    "!!document.getElementById('root'), document.documentElement.dataset.theme || ''])");
                // The last state read shows in a failure: what the wait gave up on.
                page_state = state.value_or("<the script failed>");
                if (state && state->find("complete") != std::string::npos &&
                    state->find("vonu-app://") != std::string::npos) {
                    break;
                }
                std::this_thread::sleep_for(100ms);
            }
        }
        handle.exit(0);
    });
    const int code = app->run(vonu::app::handle_run_event);
    checker.join();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(title, "Vonu (dev)");
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 800);
    EXPECT_EQ(size->height, 600);
    EXPECT_NE(page_state.find("vonu-app://localhost/index.html"), std::string::npos) << page_state;
    EXPECT_NE(page_state.find("true"), std::string::npos) << page_state;
}

} // namespace

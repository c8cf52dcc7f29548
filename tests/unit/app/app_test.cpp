/*
 * Checks two startup facts. The builder registers fourteen plugins in a fixed order.
 * create_context_on_thread runs its factory on a thread with the configured name and at least the
 * configured stack size, and returns what the factory made.
 */
#include <gtest/gtest.h>

#include "startup.hpp"

namespace {

TEST(AppStartup, FourteenPluginsInTheirFixedOrder) {
    auto builder = vonu::app::make_builder();
    EXPECT_EQ(builder.plugin_names(),
              (std::vector<std::string>{"http", "oauth", "opener", "notification", "os", "process", "store", "clerk",
                                        "window-state", "autostart", "single-instance", "deep-link", "updater",
                                        "global-shortcut"}));
}

TEST(AppStartup, ContextThreadHasItsNameAndStack) {
    std::string name;
    std::size_t stack = 0;
    auto context = vonu::app::create_context_on_thread([&] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        vonu::shell::AppContext made;
        made.config.product_name = "made on the thread";
        return made;
    });
    EXPECT_EQ(context.config.product_name, "made on the thread");
    // A Linux thread name holds at most 15 characters plus the terminator, so only that prefix can
    // be read back.
    EXPECT_EQ(name, std::string(vonu::app::context_thread_name).substr(0, 15));
    EXPECT_GE(stack, vonu::app::context_thread_stack);
}

} // namespace

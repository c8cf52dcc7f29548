// A headless app with a chosen set of plugins, private XDG directories and a way to call a
// plugin command as the page would (after the access check).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "vonu/shell/app.hpp"
#include "vonu/shell/headless/backend.hpp"

namespace plugins_test {

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class TempDir {
public:
    // mkdtemp replaces the trailing X characters in place, so pattern ends up holding the created
    // directory's name.
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vonu-plugins-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_path = pattern;
    }
    // Removes the whole tree and ignores errors, so the destructor never throws.
    ~TempDir() {
        std::error_code error;
        std::filesystem::remove_all(m_path, error);
    }
    // Not copyable, because the first copy destroyed would remove the directory while the other
    // still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Points the XDG data and config directories into a fresh temporary directory.
class PrivateXdg {
public:
    // The variables are overwritten for the whole process and not restored, so a test that touches
    // these directories creates its own PrivateXdg before building a harness.
    PrivateXdg() {
        ::setenv("XDG_DATA_HOME", (m_root.path() / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_root.path() / "config").c_str(), 1);
    }
    std::filesystem::path data() const { return m_root.path() / "data"; }
    std::filesystem::path config() const { return m_root.path() / "config"; }

private:
    TempDir m_root;
};

// The app identifier. The tests expect per-app paths to derive from it, such as the autostart
// entry's file name and the clerk data directory.
inline constexpr const char* test_identifier = "com.example.plugins-test";

struct Answer {
    bool ok = false;
    nlohmann::json value;
};

class Harness {
public:
    // Adds each plugin in order, then builds the app on a headless backend. A build error is
    // recorded as a failure and thrown, so no half-built harness exists. backend keeps a raw
    // pointer to the backend the app now owns.
    explicit Harness(std::vector<std::unique_ptr<vonu::shell::Plugin>> plugins,
                     std::vector<vonu::shell::WindowConfig> windows = {
                         vonu::shell::WindowConfig{.title = "Main"}}) {
        vonu::shell::Builder builder;
        for (auto& plugin : plugins) {
            EXPECT_TRUE(builder.add_plugin(std::move(plugin)));
        }
        auto owned = std::make_unique<vonu::shell::headless::HeadlessBackend>();
        backend = owned.get();
        vonu::shell::AppContext context;
        context.config.identifier = test_identifier;
        context.config.product_name = "Plugins Test";
        context.config.windows = std::move(windows);
        auto built = builder.build(std::move(context), std::move(owned));
        if (!built) {
            ADD_FAILURE() << built.error().message;
            throw std::runtime_error(built.error().message);
        }
        app.emplace(std::move(*built));
    }

    vonu::shell::AppHandle handle() const { return app->handle(); }

    // Calls "plugin:<plugin>|<command>" from the window "main" and waits for the answer.
    Answer call(const std::string& plugin, const std::string& command,
                nlohmann::json args = nlohmann::json::object()) {
        // The promise is shared so that a callback arriving after a timed-out wait still sets a
        // live promise.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        vonu::shell::Invocation invocation(
            "plugin:" + plugin + "|" + command, std::move(args),
            vonu::shell::Caller{.window_label = "main", .webview_label = "main", .local = true, .origin = {}, .document = {}},
            {}, [promise](bool ok, vonu::shell::InvokeResponse value) {
                promise->set_value(Answer{ok, std::get<nlohmann::json>(value)});
            });
        // An unknown plugin name returns an error text instead of invoking anything.
        auto* target = handle().plugin(plugin);
        if (target == nullptr) {
            return Answer{false, "no plugin " + plugin};
        }
        target->invoke(handle(), std::move(invocation));
        // Waits at most ten seconds, so a command that never answers fails the test instead of
        // hanging it.
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            return Answer{false, "no answer"};
        }
        return future.get();
    }

    vonu::shell::headless::HeadlessBackend* backend = nullptr;
    std::optional<vonu::shell::App> app;
};

// Moves each made plugin into the list with a fold expression, keeping argument order.
template <class... Made>
std::vector<std::unique_ptr<vonu::shell::Plugin>> plugins(Made... made) {
    std::vector<std::unique_ptr<vonu::shell::Plugin>> list;
    (list.push_back(std::move(made)), ...);
    return list;
}

} // namespace plugins_test

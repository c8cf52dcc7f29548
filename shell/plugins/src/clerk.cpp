// The identity service's session for the page: the publishable key and the client's
// authorization header, kept in a store of the "store" plugin. The header is a secret: it is
// never logged, and its file and directory are readable by the user only.
#include <sys/stat.h>

#include "vonu/shell/plugins/plugins.hpp"
#include "vonu/shell/plugins/store.hpp"

namespace vonu::shell::plugins {
namespace {

// Store key that initialize, get_client_authorization_header and set_client_authorization_header
// all read or write.
constexpr std::string_view header_key = "authorization";
// 16 * 1024 = 16384 bytes; a header of 16385 bytes or more is rejected before anything is stored.
constexpr std::size_t max_header_length = 16 * 1024;

// Opens its store only on the first command and reuses it afterwards; setup must have found the
// store plugin first.
class Clerk final : public Plugin {
public:
    explicit Clerk(ClerkOptions options) : m_options(std::move(options)) {}
    std::string_view name() const override { return "clerk"; }

    // Plugins are set up in order, so the store plugin must be registered before this one or setup
    // fails here.
    Result<> setup(AppHandle app) override {
        m_stores = app.plugin_as<StorePlugin>("store");
        if (m_stores == nullptr) {
            return fail("the store plugin must come before the clerk plugin");
        }
        return {};
    }

    // The command name is checked before session_store runs, so an unknown command neither opens
    // the store nor changes file permissions.
    void invoke(AppHandle /*app*/, Invocation call) override {
        const auto command = call.command_name();
        if (command != "initialize" && command != "get_client_authorization_header" &&
            command != "set_client_authorization_header") {
            return call.reject(nlohmann::json("unknown command " + call.command()));
        }
        auto store = session_store();
        if (!store) {
            return call.reject(store.error());
        }
        // A stored value that is not a string reads as JSON null, the same as no value at all.
        auto header = [&] {
            auto value = (*store)->get(std::string(header_key));
            return value && value->is_string() ? *value : nlohmann::json(nullptr);
        };
        // With nothing stored this resolves e.g. {"publishableKey": <configured key>,
        // "authorizationHeader": null}.
        if (command == "initialize") {
            return call.resolve(nlohmann::json{{"publishableKey", m_options.publishable_key},
                                               {"authorizationHeader", header()}});
        }
        if (command == "get_client_authorization_header") {
            return call.resolve(header());
        }
        const auto& args = call.args();
        auto value = args.find("header");
        // A missing or null "header" erases the stored value instead of setting it.
        if (value == args.end() || value->is_null()) {
            (*store)->erase(std::string(header_key));
        } else if (!value->is_string()) {
            return call.reject(
                nlohmann::json(invalid_args_message(call.command(), "header", "expected a string or null")));
        } else {
            const auto& text = value->get_ref<const std::string&>();
            // CR or LF anywhere in the text rejects it, so the stored value is always one line.
            if (text.size() > max_header_length || text.find_first_of("\r\n") != std::string::npos) {
                return call.reject(nlohmann::json(invalid_args_message(
                    call.command(), "header", "expected a single-line header value of at most 16 KiB")));
            }
            (*store)->set(std::string(header_key), text);
        }
        // Reached after an erase as well as a set, so both are written at once; a failed write
        // becomes the call's rejection.
        if (auto saved = (*store)->save(); !saved) {
            return call.reject(saved.error());
        }
        call.resolve(nlohmann::json(nullptr));
    }

private:
    // The mutex makes concurrent first calls open the store once; m_store is set only after both
    // chmod calls succeed, so a failure is retried on the next command.
    Result<std::shared_ptr<Store>> session_store() {
        std::lock_guard lock(m_mutex);
        if (m_store) {
            return m_store;
        }
        // Still null when setup did not find the store plugin.
        if (m_stores == nullptr) {
            return fail("the clerk plugin is not set up");
        }
        // Written at once by each change; nothing waits in memory for a timer.
        auto store = m_stores->store(m_options.store_name, StoreOptions{.defaults = nlohmann::json::object(),
                                                                        .create_new = false,
                                                                        .auto_save = std::nullopt,
                                                                        .file_mode = 0600});
        if (!store) {
            return std::unexpected(store.error());
        }
        // Files made before (or by another program) may be readable by others: tighten them.
        const auto directory = (*store)->file().parent_path();
        std::error_code error;
        std::filesystem::create_directories(directory, error);
        // The error from create_directories is not checked; a directory that is still missing
        // makes this chmod fail instead.
        if (::chmod(directory.c_str(), 0700) != 0) {
            return fail("failed to make " + directory.string() + " private");
        }
        // A file not yet written is skipped here and gets its mode from the store's file_mode when
        // it is first saved.
        if (std::filesystem::exists((*store)->file(), error) &&
            ::chmod((*store)->file().c_str(), 0600) != 0) {
            return fail("failed to make " + (*store)->file().string() + " private");
        }
        m_store = *store;
        return m_store;
    }

    ClerkOptions m_options;
    // Borrowed from setup; not owned by this plugin.
    StorePlugin* m_stores = nullptr;
    // Guards m_store against concurrent calls of session_store.
    std::mutex m_mutex;
    std::shared_ptr<Store> m_store;
};

} // namespace

std::unique_ptr<Plugin> make_clerk_plugin(ClerkOptions options) {
    return std::make_unique<Clerk>(std::move(options));
}

} // namespace vonu::shell::plugins

// Links of the program's own schemes. On Linux the desktop hands such a link to the program as
// an argument of its start (through the scheme's desktop entry); this plugin picks those out of
// the first start's arguments, announces them once the loop runs, and keeps them for the page.
// It also writes and reads the user's scheme registrations.
#include <chrono>
#include <thread>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <optional>

#include "deep_link_arguments.hpp"
#include "deep_link_desktop.hpp"
#include "vonu/shell/plugins/plugins.hpp"
#include "vonu/shell/plugins/process_arguments.hpp"
#include "vonu/url/url.hpp"

namespace vonu::shell::plugins {
namespace {

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "deep-link" → "desktop" → "schemes": one scheme or a list of them.
std::vector<std::string> configured_schemes(const nlohmann::json& plugins) {
    std::vector<std::string> schemes;
    auto plugin = plugins.find("deep-link");
    if (plugin == plugins.end() || !plugin->is_object()) {
        return schemes;
    }
    auto platform = plugin->find("desktop");
    if (platform == plugin->end() || !platform->is_object()) {
        return schemes;
    }
    auto configured = platform->find("schemes");
    if (configured == platform->end()) {
        return schemes;
    }
    if (configured->is_string()) {
        schemes.push_back(lower(configured->get<std::string>()));
    } else if (configured->is_array()) {
        for (const auto& scheme : *configured) {
            if (scheme.is_string()) {
                schemes.push_back(lower(scheme.get<std::string>()));
            }
        }
    }
    return schemes;
}

std::string executable_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

class DeepLink final : public Plugin {
public:
    std::string_view name() const override { return "deep-link"; }

    Result<> setup(AppHandle app) override {
        const auto& context = app.context();
        m_schemes = configured_schemes(context.config.plugins);
        const std::string& package = context.package.package_name;
        const std::string base = package.empty() ? context.config.identifier : package;
        m_handler_id = base + "-handler.desktop";
        // The packages install their entry under the identifier's name.
        m_our_ids = {m_handler_id, base + ".desktop", context.config.identifier + ".desktop"};
        m_product_name = context.config.product_name.empty() ? base : context.config.product_name;

        auto links = links_in_arguments(process_arguments(), m_schemes);
        if (!links.empty()) {
            m_current = std::move(links);
        }
        return {};
    }

    void on_run_event(AppHandle app, RunEvent& event) override {
        if (!std::holds_alternative<Ready>(event) || !m_current || m_announced.exchange(true)) {
            return;
        }
        // The links of the first start are for the main page, which listens only once its scripts
        // have run: wait for its listener (with a limit, so a page that never listens does not
        // hold the links forever), then announce them on the loop.
        const std::string payload = nlohmann::json(*m_current).dump();
        app.spawn([app, payload] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!app.page_listens("main", "deep-link") && std::chrono::steady_clock::now() < deadline &&
                   app.get_window("main")) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            app.post([app, payload] { (void)app.emit("deep-link://new-url", payload); });
        });
    }

    void invoke(AppHandle /*app*/, Invocation call) override {
        const auto command = call.command_name();
        if (command == "get_current") {
            return call.resolve(m_current ? nlohmann::json(*m_current) : nlohmann::json(nullptr));
        }
        if (command != "register" && command != "unregister" && command != "is_registered") {
            return call.reject(nlohmann::json("unknown command " + call.command()));
        }
        const auto& args = call.args();
        auto protocol = args.find("protocol");
        if (protocol == args.end()) {
            return call.reject(
                nlohmann::json(invalid_args_message(call.command(), "protocol", "missing field `protocol`")));
        }
        if (!protocol->is_string()) {
            return call.reject(nlohmann::json(
                invalid_args_message(call.command(), "protocol", "invalid type: expected a string")));
        }
        // The scheme becomes part of file contents and keys: only a well-formed scheme is used.
        const std::string scheme = lower(protocol->get<std::string>());
        if (!desktop::is_valid_scheme(scheme)) {
            return call.reject(nlohmann::json("invalid URL scheme `" + protocol->get<std::string>() + "`"));
        }
        std::lock_guard lock(m_files);
        const auto dirs = desktop::user_dirs();
        if (command == "is_registered") {
            auto registered = desktop::is_default_for_scheme(dirs, scheme, m_our_ids);
            return registered ? call.resolve(nlohmann::json(*registered)) : call.reject(registered.error());
        }
        Result<> done = command == "register"
                            ? desktop::register_scheme(dirs, scheme,
                                                       desktop::HandlerEntry{.desktop_id = m_handler_id,
                                                                             .name = m_product_name,
                                                                             .executable = executable_path()})
                            : desktop::unregister_scheme(dirs, scheme, m_handler_id, m_our_ids);
        return done ? call.resolve(nlohmann::json(nullptr)) : call.reject(done.error());
    }

private:
    std::vector<std::string> m_schemes;
    // Set during setup and read-only afterwards.
    std::optional<std::vector<std::string>> m_current;
    std::atomic<bool> m_announced = false;
    std::string m_handler_id;
    std::vector<std::string> m_our_ids;
    std::string m_product_name;
    std::mutex m_files;
};

} // namespace

std::vector<std::string> links_in_arguments(std::span<const std::string> args,
                                            std::span<const std::string> schemes) {
    std::vector<std::string> links;
    for (std::size_t i = 1; i < args.size(); ++i) {
        auto link = url::parse(args[i]);
        if (link && std::ranges::find(schemes, link->scheme()) != schemes.end()) {
            links.push_back(link->href());
        }
    }
    return links;
}

std::unique_ptr<Plugin> make_deep_link_plugin() {
    return std::make_unique<DeepLink>();
}

} // namespace vonu::shell::plugins

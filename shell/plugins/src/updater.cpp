// Update checks and installs for the page; every command runs on the async runtime because each
// one waits on the network or the disk.
#include "vonu/shell/plugins/updater.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "vonu/release.hpp"
#include "vonu/shell/plugins/plugins.hpp"

namespace vonu::shell::plugins {
namespace {

// Fills the environment the updater is built with: the app's package version, a fixed "linux"
// target, the release's package type or "app" when that is empty, and a CA file only when the
// release names one.
updater::UpdaterEnv default_env(const AppHandle& app) {
    updater::UpdaterEnv env;
    env.current_version = app.context().package.version.to_string();
    env.target = "linux";
    const auto& release = release::current();
    env.package_type = release.package_type.empty() ? "app" : std::string(release.package_type);
    if (!release.update_ca_file.empty()) {
        env.ca_file = std::filesystem::path(release.update_ca_file);
    }
    // With this error-code overload, a failed read_symlink returns an empty path instead of
    // throwing, so install_dir and executable both come out empty.
    std::error_code error;
    // The program's folder is the installed bundle that an update replaces, when it is an install
    // folder of its own.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    env.install_dir = program.parent_path();
    env.executable = program.filename();
    return env;
}

// Serves the page's update commands: "check" records each offered update under a new id,
// "download" stores its package under that id, and "install" uses the stored package. m_mutex
// guards the counter and both maps, which spawned tasks share.
class Updater final : public UpdaterPlugin {
public:
    explicit Updater(UpdaterOptions options) : m_options(std::move(options)) {}
    std::string_view name() const override { return "updater"; }

    // Builds a fresh updater on every call from the "updater" entry of the plugin config, or an
    // empty object. default_env runs even when options carry an env, because value_or takes its
    // argument eagerly.
    std::expected<updater::Updater, updater::Error> updater(AppHandle app) const override {
        const auto& plugins = app.context().config.plugins;
        const auto it = plugins.find("updater");
        const nlohmann::json settings = it != plugins.end() ? *it : nlohmann::json::object();
        auto env = m_options.env.value_or(default_env(app));
        // Hands the updater the flag that on_run_event sets on Exit.
        env.abandon = m_ending;
        return updater::Updater::build(settings, std::move(env));
    }

    // The async runtime waits for its tasks when the program ends; a check or download waiting on
    // a server that stopped answering would otherwise keep the program from ending at all.
    void on_run_event(AppHandle /*app*/, RunEvent& event) override {
        // Only Exit sets the flag, and nothing clears it.
        if (std::holds_alternative<Exit>(event)) {
            m_ending->store(true);
        }
    }

    // The task captures this, so the plugin must outlive every task it spawns.
    void invoke(AppHandle app, Invocation call) override {
        auto shared = std::make_shared<Invocation>(std::move(call));
        app.spawn([this, app, shared] { run(app, std::move(*shared)); });
    }

private:
    void run(const AppHandle& app, Invocation call) {
        const auto command = call.command_name();
        if (command == "check") {
            auto built = updater(app);
            if (!built) {
                return call.reject(nlohmann::json(built.error().message));
            }
            auto offered = built->check();
            if (!offered) {
                return call.reject(nlohmann::json(offered.error().message));
            }
            if (!*offered) {
                return call.resolve(nlohmann::json(nullptr));
            }
            const auto& update = **offered;
            // Ids start at 1 and only grow, and entries are never removed: two checks that each
            // offer an update get ids 1 and 2, even for the same version.
            std::uint64_t rid = 0;
            {
                std::lock_guard lock(m_mutex);
                rid = m_next_rid++;
                m_updates.emplace(rid, update);
            }
            // date and body are JSON null when the update has none.
            return call.resolve(nlohmann::json{{"rid", rid},
                                               {"currentVersion", update.current_version()},
                                               {"version", update.version()},
                                               {"date", update.pub_date() ? nlohmann::json(*update.pub_date()) : nullptr},
                                               {"body", update.notes() ? nlohmann::json(*update.notes()) : nullptr}});
        }
        const auto& args = call.args();
        auto rid_arg = args.find("rid");
        // Every other command needs an id from an earlier check; a missing, negative or fractional
        // rid is refused here, before the command name is looked at.
        if (rid_arg == args.end() || !rid_arg->is_number_unsigned()) {
            return call.reject(nlohmann::json(invalid_args_message(call.command(), "rid", "expected an update id")));
        }
        const auto rid = rid_arg->get<std::uint64_t>();
        // Copied out under the lock, so the network and disk work below runs without holding it.
        std::optional<updater::Update> update;
        {
            std::lock_guard lock(m_mutex);
            if (auto found = m_updates.find(rid); found != m_updates.end()) {
                update = found->second;
            }
        }
        if (!update) {
            return call.reject(nlohmann::json("no update with id " + std::to_string(rid)));
        }
        if (command == "download") {
            auto package = update->download();
            if (!package) {
                return call.reject(nlohmann::json(package.error().message));
            }
            std::lock_guard lock(m_mutex);
            // Downloading the same id again replaces the stored package.
            m_downloads.insert_or_assign(rid, std::move(*package));
            return call.resolve(nlohmann::json(nullptr));
        }
        if (command == "install") {
            // Needs an earlier download of the same id; the package is copied out and also stays
            // in the map.
            std::optional<updater::DownloadedPackage> package;
            {
                std::lock_guard lock(m_mutex);
                auto found = m_downloads.find(rid);
                if (found == m_downloads.end()) {
                    return call.reject(nlohmann::json("the update has not been downloaded"));
                }
                package = found->second;
            }
            return settle_install(call, update->install(*package));
        }
        if (command == "download_and_install") {
            // This path neither reads nor fills m_downloads.
            return settle_install(call, update->download_and_install());
        }
        // Reached only with a valid rid, so an unknown command that has none is refused for its
        // rid instead.
        call.reject(nlohmann::json("unknown command " + call.command()));
    }

    // A verified package that this layout does not allow to install is refused with the reason.
    static void settle_install(Invocation& call, const std::expected<updater::InstallOutcome, updater::Error>& outcome) {
        // An error rejects with its message, a refused install with its reason, and success
        // resolves with null.
        if (!outcome) {
            return call.reject(nlohmann::json(outcome.error().message));
        }
        if (!outcome->installed) {
            return call.reject(nlohmann::json("the update was not installed: " + outcome->not_installed_reason));
        }
        call.resolve(nlohmann::json(nullptr));
    }

    UpdaterOptions m_options;
    std::shared_ptr<std::atomic<bool>> m_ending = std::make_shared<std::atomic<bool>>(false);
    std::mutex m_mutex;
    std::uint64_t m_next_rid = 1;
    std::map<std::uint64_t, updater::Update> m_updates;
    std::map<std::uint64_t, updater::DownloadedPackage> m_downloads;
};

} // namespace

std::unique_ptr<Plugin> make_updater_plugin(UpdaterOptions options) {
    return std::make_unique<Updater>(std::move(options));
}

// Empty options leave env unset, so every build uses default_env.
std::unique_ptr<Plugin> make_updater_plugin() { return make_updater_plugin(UpdaterOptions{}); }

} // namespace vonu::shell::plugins

// The "updater" plugin: the update facility built from the configuration's "updater" entry, for
// the page's commands and the program's own update check.
#pragma once

#include <optional>

#include "vonu/shell/app.hpp"
#include "vonu/updater/updater.hpp"

namespace vonu::shell::plugins {

struct UpdaterOptions {
    // Replaces what the program tells the facility about itself (tests point it at a local
    // server and a temporary install directory).
    std::optional<updater::UpdaterEnv> env;
};

class UpdaterPlugin : public Plugin {
public:
    // Builds the updater; its error says why it cannot be built. Any thread.
    virtual std::expected<updater::Updater, updater::Error> updater(AppHandle app) const = 0;
};

std::unique_ptr<Plugin> make_updater_plugin(UpdaterOptions options);

} // namespace vonu::shell::plugins

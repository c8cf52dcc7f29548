// Start at login: an XDG autostart desktop entry that runs this program with the login
// arguments. Enabling writes it (atomically), disabling removes it.
#include "vonu/shell/plugins/autostart.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "vonu/shell/plugins/plugins.hpp"
#include "vonu/shell/plugins/store.hpp"

namespace vonu::shell::plugins {

std::filesystem::path autostart_entry_path(std::string_view identifier) {
    return user_config_directory() / "autostart" / (std::string(identifier) + ".desktop");
}

// Builds the value in two passes: the arguments are quoted and their "%" doubled, then every
// backslash of the result is doubled. For argv {"/usr/bin/app", "a$b", "50%"} the first pass gives
// "/usr/bin/app" "a\$b" 50%% and the second gives "/usr/bin/app" "a\\$b" 50%%.
Result<std::string> desktop_exec_value(const std::vector<std::string>& argv) {
    // Characters that force an argument into double quotes.
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string command;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& argument = argv[i];
        for (char c : argument) {
            // Every byte below 0x20 and DEL is checked before quoting is decided, so one bad
            // argument fails the whole value and nothing is built from it.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                return fail("a start-at-login argument cannot hold control characters");
            }
        }
        // The empty argument is quoted so that it stays an argument ("") instead of disappearing
        // between two spaces.
        const bool quote =
            i == 0 || argument.empty() || argument.find_first_of(reserved) != std::string::npos;
        std::string word;
        if (quote) {
            word += '"';
            for (char c : argument) {
                // Inside double quotes these four characters take a backslash, the rest go in
                // unchanged.
                if (c == '"' || c == '`' || c == '$' || c == '\\') {
                    word += '\\';
                }
                word += c;
            }
            word += '"';
        } else {
            word = argument;
        }
        if (i > 0) {
            command += ' ';
        }
        // Field codes start with "%"; a literal one is doubled.
        for (char c : word) {
            command += c;
            if (c == '%') {
                command += '%';
            }
        }
    }
    // The Exec value is itself a string value, whose escape character is the backslash.
    std::string value;
    // The backslashes added inside quotes are doubled here as well, which is why "\$" reaches the
    // file as "\\$".
    for (char c : command) {
        if (c == '\\') {
            value += '\\';
        }
        value += c;
    }
    return value;
}

Result<std::string> autostart_entry(std::string_view name, const std::vector<std::string>& argv) {
    auto exec = desktop_exec_value(argv);
    if (!exec) {
        return exec;
    }
    // Control bytes become spaces so that the name stays on the one Name line and cannot start
    // another key.
    std::string clean_name;
    for (char c : name) {
        clean_name += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=" +
           clean_name +
           "\n"
           "Exec=" +
           *exec +
           "\n"
           "StartupNotify=false\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

namespace {

Result<std::string> program_path() {
    std::array<char, 4096> buffer{};
    // readlink does not end the text with NUL; the returned length alone marks where the path
    // stops.
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) {
        return fail(std::string("failed to find the program's path: ") + std::strerror(errno));
    }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

class Autostart final : public Plugin {
public:
    explicit Autostart(AutostartOptions options) : m_options(std::move(options)) {}
    std::string_view name() const override { return "autostart"; }

    // The invoke commands use the identifier and name stored here. An empty product name falls
    // back to the identifier.
    Result<> setup(AppHandle app) override {
        m_identifier = app_identifier(app.context());
        m_name = app.context().config.product_name.empty() ? m_identifier : app.context().config.product_name;
        return {};
    }

    void invoke(AppHandle /*app*/, Invocation call) override {
        const auto command = call.command_name();
        const auto path = autostart_entry_path(m_identifier);
        // Any error while checking the file counts as "not enabled" rather than rejecting the
        // call.
        if (command == "is_enabled") {
            std::error_code error;
            return call.resolve(nlohmann::json(std::filesystem::is_regular_file(path, error)));
        }
        if (command == "enable") {
            auto program = program_path();
            if (!program) {
                return call.reject(program.error());
            }
            // The running program comes first, so it is the always-quoted word, followed by the
            // configured login arguments.
            std::vector<std::string> argv{*program};
            argv.insert(argv.end(), m_options.args.begin(), m_options.args.end());
            auto entry = autostart_entry(m_name, argv);
            if (!entry) {
                return call.reject(entry.error());
            }
            // The entry is written 0644, not the helper's 0600 default.
            if (auto written = write_file_atomically(path, *entry, 0644); !written) {
                return call.reject(written.error());
            }
            return call.resolve(nlohmann::json(nullptr));
        }
        if (command == "disable") {
            std::error_code error;
            // Removing a file that is not there sets no error, so disabling twice resolves null
            // both times.
            std::filesystem::remove(path, error);
            if (error) {
                return call.reject(
                    nlohmann::json("failed to remove " + path.string() + ": " + error.message()));
            }
            return call.resolve(nlohmann::json(nullptr));
        }
        call.reject(nlohmann::json("unknown command " + call.command()));
    }

private:
    AutostartOptions m_options;
    std::string m_identifier;
    std::string m_name;
};

} // namespace

std::unique_ptr<Plugin> make_autostart_plugin(AutostartOptions options) {
    return std::make_unique<Autostart>(std::move(options));
}

} // namespace vonu::shell::plugins

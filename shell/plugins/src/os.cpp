// Operating-system facts for the page. The host name is answered too, although the page is
// granted no access to it: the shell may ask.
#include "vonu/shell/plugins/os.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>

#include "vonu/shell/plugins/plugins.hpp"
#include "vonu/updater/updater.hpp"

namespace vonu::shell::plugins {

// The same name as the update service's: one place decides it.
std::string os_arch() {
    // Delegates to the updater, so both report the same architecture name.
    return std::string(updater::build_architecture());
}

// Linux executables carry no file extension, hence the empty string.
std::string os_exe_extension() {
    return "";
}
std::string os_family() {
    return "unix";
}
std::string os_type() {
    return "linux";
}
std::string os_platform() {
    return "linux";
}

// The first variable that is set and non-empty decides. If it holds "C" or "POSIX", no locale is
// reported, and later variables are not consulted.
std::optional<std::string> os_locale() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0') {
            continue;
        }
        std::string tag(value);
        // "de_DE.UTF-8@euro" -> "de-DE"
        tag = tag.substr(0, tag.find_first_of(".@"));
        if (tag.empty() || tag == "C" || tag == "POSIX") {
            return std::nullopt;
        }
        for (char& c : tag) {
            if (c == '_') {
                c = '-';
            }
        }
        return tag;
    }
    return std::nullopt;
}

std::string os_version() {
    // A file that cannot be opened yields no lines, and the next path is tried.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream file(path);
        std::string line;
        while (std::getline(file, line)) {
            if (!line.starts_with("VERSION_ID=")) {
                continue;
            }
            // 11 is the length of "VERSION_ID=".
            std::string value = line.substr(11);
            // Quotes are removed only when the same quote character opens and closes the value. A
            // mismatched quote is kept as part of the text.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            // An empty value keeps scanning. If neither file gives a version, the kernel release
            // from uname is used, or "unknown" if uname fails.
            if (!value.empty()) {
                return value;
            }
        }
    }
    utsname names{};
    return ::uname(&names) == 0 ? std::string(names.release) : std::string("unknown");
}

std::string os_hostname() {
    std::array<char, 256> name{};
    // One byte is held back, and the array starts zeroed, so the text stays NUL-terminated even if
    // the name is truncated.
    if (::gethostname(name.data(), name.size() - 1) != 0) {
        return "";
    }
    return std::string(name.data());
}

namespace {

class Os final : public Plugin {
public:
    std::string_view name() const override { return "os"; }

    void invoke(AppHandle /*app*/, Invocation call) override {
        const auto command = call.command_name();
        if (command == "arch") {
            return call.resolve(nlohmann::json(os_arch()));
        }
        if (command == "exe_extension") {
            return call.resolve(nlohmann::json(os_exe_extension()));
        }
        if (command == "family") {
            return call.resolve(nlohmann::json(os_family()));
        }
        if (command == "locale") {
            // With no usable locale the page receives JSON null rather than an empty string.
            auto locale = os_locale();
            return call.resolve(locale ? nlohmann::json(*locale) : nlohmann::json(nullptr));
        }
        if (command == "os_type") {
            return call.resolve(nlohmann::json(os_type()));
        }
        if (command == "platform") {
            return call.resolve(nlohmann::json(os_platform()));
        }
        if (command == "version") {
            return call.resolve(nlohmann::json(os_version()));
        }
        if (command == "hostname") {
            return call.resolve(nlohmann::json(os_hostname()));
        }
        // Any name not listed above, including an empty one, is rejected.
        call.reject(nlohmann::json("unknown command " + call.command()));
    }
};

} // namespace

std::unique_ptr<Plugin> make_os_plugin() {
    return std::make_unique<Os>();
}

} // namespace vonu::shell::plugins

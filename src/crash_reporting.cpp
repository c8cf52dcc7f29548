#include "crash_reporting.hpp"

#include <vonu/build_settings.hpp>
#include <vonu/panic/panic.hpp>
#include <vonu/release.hpp>

#include <memory>
#include <utility>

namespace vonu::app {
namespace {

// The package's name and version as the package information of the configuration states them.
constexpr std::string_view package_name = "vonu-desktop";

} // namespace

const std::string& init_release_name() {
    // Never destroyed: reports made while the process ends may still read it.
    static const std::string* const release = [] {
        std::string text(package_name);
        text += '@';
        text += release::current().version;
        return new std::string(std::move(text));
    }();
    return *release;
}

CrashReportingGuard init_crash_reporting() {
    return init_crash_reporting(vonu::settings::crash_dsn);
}

CrashReportingGuard init_crash_reporting(std::string_view dsn_text) {
    const std::string& release = init_release_name();

    auto dsn = crash::parse_dsn(dsn_text);
    if (!dsn) {
        vonu::panic::panic("invalid value for DSN");
    }

    crash::ClientOptions options{
        .dsn = std::move(*dsn),
        .release = release,
        .environment = "dev",
        .attach_stacktrace = true,
    };

    // Only what is still unset is taken from the environment: the proxies. DSN, release and
    // environment are set above, so SENTRY_DSN, SENTRY_RELEASE and SENTRY_ENVIRONMENT never apply.
    crash::apply_environment_defaults(options);

    auto client = std::make_shared<crash::Client>(std::move(options));

    // Installing makes it the client of every thread. Automatic session tracking is off, so the guard
    // starts no session.
    return CrashReportingGuard(crash::ClientGuard(std::move(client)));
}

} // namespace vonu::app

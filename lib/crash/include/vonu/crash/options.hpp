// What a client is configured with. Options are an aggregate: set what you need with designated
// initialisers and leave the rest at the defaults below.
#pragma once

#include "vonu/crash/dsn.hpp"
#include "vonu/crash/event.hpp"
#include "vonu/crash/transport.hpp"
#include "vonu/crash/version.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vonu::crash {

class Integration;

enum class SessionMode {
    application, // one session per run, sent as individual updates
    request,     // many short sessions, sent as per-minute aggregates
};

struct ClientOptions {
    // Where events go. Without one the client is disabled and sends nothing.
    std::optional<Dsn> dsn;
    std::optional<std::string> release;
    std::optional<std::string> environment;
    // Diagnostics about the client itself on standard error.
    bool debug = false;
    // Share of events that are sent, 0.0 to 1.0.
    double sample_rate = 1.0;
    // Performance traces are not produced by this client; kept so the configuration is complete.
    double traces_sample_rate = 0.0;
    std::function<double(std::string_view transaction)> traces_sampler;
    // May change an event, or drop it by returning nothing.
    std::function<std::optional<Event>(Event)> before_send;
    std::function<std::optional<Breadcrumb>(Breadcrumb)> before_breadcrumb;
    std::size_t max_breadcrumbs = 100;
    // Off: nothing that identifies the user (address, user name, host name) is added to events.
    bool send_default_pii = false;
    std::optional<std::string> server_name;
    // Function-name prefixes that mark frames as the program's own, or not.
    std::vector<std::string> in_app_include;
    std::vector<std::string> in_app_exclude;
    // Function-name prefixes of frames that belong to reporting machinery; they and every frame
    // called from them are cut from stacks when trim_backtraces is on.
    std::vector<std::string> extra_border_frames;
    bool trim_backtraces = true;
    // Events without a stack of their own (messages) get the reporting thread's stack.
    bool attach_stacktrace = false;
    // The four default integrations, in order: attach-stacktrace, contexts, panic,
    // process-stacktrace. `integrations` come after them.
    bool default_integrations = true;
    std::vector<std::shared_ptr<Integration>> integrations;
    // Empty: the client's own HttpTransport.
    TransportFactory transport;
    std::optional<std::string> http_proxy;
    std::optional<std::string> https_proxy;
    // How long a close, and a panic report, may wait for sending.
    std::chrono::milliseconds shutdown_timeout{2000};
    bool auto_session_tracking = false;
    SessionMode session_mode = SessionMode::application;
    std::string user_agent{default_user_agent};

    // Where a fatal signal is recorded for the next start. Unset: the application's cache
    // directory, $XDG_CACHE_HOME/<identifier>/ or ~/.cache/<identifier>/.
    std::optional<std::filesystem::path> crash_directory;
    // How often pending session updates are sent.
    std::chrono::milliseconds session_flush_interval{60000};
    // Envelopes waiting for the transport beyond this many are dropped.
    std::size_t transport_queue_capacity = 30;
};

// Reads one environment variable; nothing when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv). Read it only while no other thread changes the environment.
std::optional<std::string> process_environment(std::string_view name);

// Fills what the program left unset from the environment, and nothing else:
// dsn from SENTRY_DSN (when it parses), release from SENTRY_RELEASE, environment from
// SENTRY_ENVIRONMENT, http_proxy from HTTP_PROXY else http_proxy, https_proxy from HTTPS_PROXY
// else https_proxy else the HTTP proxy. Empty variables count as unset.
void apply_environment_defaults(ClientOptions& options,
                                const EnvironmentLookup& lookup = process_environment);

// $XDG_CACHE_HOME/<identifier> when XDG_CACHE_HOME is an absolute path, else $HOME/.cache/<identifier>
// (HOME from the environment, else the password database); nothing when neither is known.
std::optional<std::filesystem::path>
default_crash_directory(const EnvironmentLookup& lookup = process_environment);

} // namespace vonu::crash

/*
 * Serializes a session into the JSON object of a session update, naming its status through
 * to_string.
 */
#include "vonu/crash/session.hpp"

namespace vonu::crash {

std::string_view to_string(SessionStatus status) noexcept {
    switch (status) {
    case SessionStatus::ok:
        return "ok";
    case SessionStatus::exited:
        return "exited";
    case SessionStatus::crashed:
        return "crashed";
    case SessionStatus::abnormal:
        return "abnormal";
    }
    // Reached only for a value outside the four enumerators.
    return "ok";
}

nlohmann::json to_json(const Session& session) {
    using namespace std::chrono;
    // "release" is always written, even when empty; "environment" only when it is set.
    nlohmann::json attrs = {{"release", session.release}};
    if (session.environment) {
        attrs["environment"] = *session.environment;
    }
    nlohmann::json out = {
        {"sid", session.sid.hyphenated()},
        {"init", session.init},
        {"started", format_timestamp(session.started)},
        {"timestamp", format_timestamp(session.timestamp)},
        {"status", to_string(session.status)},
        {"errors", session.errors},
        {"attrs", std::move(attrs)},
    };
    // Fractional seconds from start to last update, written only once a session has left "ok". For
    // example, 90.5 for a session that ended after a minute and a half.
    if (session.status != SessionStatus::ok) {
        out["duration"] = duration<double>(session.timestamp - session.started).count();
    }
    return out;
}

} // namespace vonu::crash

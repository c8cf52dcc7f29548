// Release-health sessions: one per application run when session tracking is on.
#pragma once

#include "vonu/crash/event.hpp"
#include "vonu/crash/uuid.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vonu::crash {

enum class SessionStatus { ok, exited, crashed, abnormal };

std::string_view to_string(SessionStatus status) noexcept;

struct Session {
    Uuid sid = Uuid::random();
    Timestamp started = std::chrono::system_clock::now();
    Timestamp timestamp = started;
    std::uint64_t errors = 0;
    SessionStatus status = SessionStatus::ok;
    // True until the first update of this session has been handed to the transport.
    bool init = true;
    std::string release;
    std::optional<std::string> environment;
};

// The payload of one "session" envelope item.
nlohmann::json to_json(const Session& session);

} // namespace vonu::crash

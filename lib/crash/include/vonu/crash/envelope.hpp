// Envelopes: the unit the ingest endpoint takes. A JSON header line, then items, each a JSON header
// line (with the payload's length in bytes) and the payload, each followed by a newline.
#pragma once

#include "vonu/crash/dsn.hpp"
#include "vonu/crash/event.hpp"
#include "vonu/crash/session.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vonu::crash {

struct EnvelopeItem {
    nlohmann::json header = nlohmann::json::object();
    std::string payload;

    // The item header's "type", or "" when it has none.
    std::string type() const;
};

class Envelope {
public:
    // An envelope with one "event" item; the header names the event, the DSN and the client.
    static Envelope from_event(const Event& event, const std::optional<Dsn>& dsn);
    // An envelope for session updates (items added with add_session).
    static Envelope for_sessions(const std::optional<Dsn>& dsn);

    void add_item(std::string_view type, std::string payload);
    void add_session(const Session& session);

    nlohmann::json& header() noexcept { return m_header; }
    const nlohmann::json& header() const noexcept { return m_header; }
    const std::vector<EnvelopeItem>& items() const noexcept { return m_items; }

    // The bytes to send. `sent_at`, when given, is stamped into the header (the transport does this
    // when the envelope actually leaves).
    std::string serialize(std::optional<Timestamp> sent_at = std::nullopt) const;

private:
    nlohmann::json m_header = nlohmann::json::object();
    std::vector<EnvelopeItem> m_items;

    friend std::expected<Envelope, std::string> parse_envelope(std::string_view bytes);
};

// Reads envelope bytes back (ingest side and tests). Fails with a reason on malformed input.
std::expected<Envelope, std::string> parse_envelope(std::string_view bytes);

} // namespace vonu::crash

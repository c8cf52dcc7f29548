/*
 * Builds, writes and reads envelopes: a JSON header line followed by items, each made of a JSON
 * header line and a payload. from_event and for_sessions fill the header with the optional DSN and
 * the SDK name and version. add_item and add_session append items, and serialize emits the text.
 * parse_envelope reads such text back into the same header and item members.
 */
#include "vonu/crash/envelope.hpp"

#include "vonu/crash/version.hpp"

namespace vonu::crash {
namespace {

using nlohmann::json;

json sdk_header() {
    return json{{"name", client_name}, {"version", client_version}};
}

json parse_json_line(std::string_view line) {
    // With exceptions off, unparsable text yields a discarded value, which callers see as not
    // being an object.
    json parsed = json::parse(line, nullptr, /*allow_exceptions=*/false);
    return parsed;
}

} // namespace

std::string EnvelopeItem::type() const {
    const auto found = header.find("type");
    if (found == header.end() || !found->is_string()) {
        // An empty string when the header has no "type" or it is not a string.
        return {};
    }
    return found->get<std::string>();
}

Envelope Envelope::from_event(const Event& event, const std::optional<Dsn>& dsn) {
    Envelope envelope;
    envelope.m_header["event_id"] = event.event_id.simple();
    if (dsn) {
        envelope.m_header["dsn"] = dsn->to_string();
    }
    envelope.m_header["sdk"] = sdk_header();
    // Dumped compactly without escaping non-ASCII; invalid UTF-8 is replaced instead of throwing,
    // here and in every dump below.
    envelope.add_item("event", to_json(event).dump(-1, ' ', false, json::error_handler_t::replace));
    return envelope;
}

Envelope Envelope::for_sessions(const std::optional<Dsn>& dsn) {
    Envelope envelope;
    if (dsn) {
        envelope.m_header["dsn"] = dsn->to_string();
    }
    envelope.m_header["sdk"] = sdk_header();
    return envelope;
}

void Envelope::add_item(std::string_view type, std::string payload) {
    EnvelopeItem item;
    item.header["type"] = type;
    item.header["length"] = payload.size();
    // Only these three item types get a JSON content type; other items carry none.
    if (type == "event" || type == "session" || type == "sessions") {
        item.header["content_type"] = "application/json";
    }
    item.payload = std::move(payload);
    m_items.push_back(std::move(item));
}

void Envelope::add_session(const Session& session) {
    add_item("session", to_json(session).dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string Envelope::serialize(std::optional<Timestamp> sent_at) const {
    json header = m_header;
    if (sent_at) {
        header["sent_at"] = format_timestamp(*sent_at);
    }
    std::string out = header.dump(-1, ' ', false, json::error_handler_t::replace);
    out += '\n';
    for (const auto& item : m_items) {
        json item_header = item.header;
        // Recomputed from the payload, so a stale length, for example one read by parse_envelope,
        // never disagrees with the bytes written.
        item_header["length"] = item.payload.size();
        out += item_header.dump(-1, ' ', false, json::error_handler_t::replace);
        out += '\n';
        out += item.payload;
        out += '\n';
    }
    return out;
}

std::expected<Envelope, std::string> parse_envelope(std::string_view bytes) {
    Envelope envelope;
    auto next_line = [&bytes]() {
        const auto end = bytes.find('\n');
        const std::string_view line = bytes.substr(0, end);
        // When no newline is left, the rest of the input is the line and bytes becomes empty.
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
        return line;
    };

    const std::string_view header_line = next_line();
    envelope.m_header = parse_json_line(header_line);
    if (!envelope.m_header.is_object()) {
        return std::unexpected("the envelope header is not a JSON object");
    }
    while (!bytes.empty()) {
        const std::string_view item_line = next_line();
        // A newline after the last item leaves one empty line; it ends the loop instead of being
        // read as an item header.
        if (item_line.empty() && bytes.empty()) {
            break;
        }
        EnvelopeItem item;
        item.header = parse_json_line(item_line);
        if (!item.header.is_object()) {
            return std::unexpected("an item header is not a JSON object");
        }
        const auto length = item.header.find("length");
        if (length != item.header.end()) {
            // Lengths that are not unsigned integers, or that exceed what is left, are rejected.
            // Example: "{}\n{\"length\":2}\nab\n" reads payload "ab", then drops the newline after
            // it.
            if (!length->is_number_unsigned() || length->get<std::size_t>() > bytes.size()) {
                return std::unexpected("an item's length runs past the end of the envelope");
            }
            const auto size = length->get<std::size_t>();
            item.payload = std::string(bytes.substr(0, size));
            bytes.remove_prefix(size);
            // A payload that ends exactly at the end of input needs no newline after it.
            if (!bytes.empty()) {
                if (bytes.front() != '\n') {
                    return std::unexpected("an item's payload is not followed by a newline");
                }
                bytes.remove_prefix(1);
            }
        } else {
            // Without a length, the payload runs to the next newline, so it cannot contain one
            // itself.
            item.payload = std::string(next_line());
        }
        envelope.m_items.push_back(std::move(item));
    }
    return envelope;
}

} // namespace vonu::crash

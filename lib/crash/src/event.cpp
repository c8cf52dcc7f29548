/*
 * Turns event values into the JSON objects that envelopes carry. Timestamps are written as UTC ISO
 * 8601 text with microseconds, and addresses as 0x-prefixed hex. Each to_json builds an object and
 * adds optional fields only when they are set, so absent values are left out instead of being
 * written as null. The Event overload nests exceptions, threads, breadcrumbs and debug images
 * through the smaller overloads.
 */
#include "vonu/crash/event.hpp"

#include <cstdio>
#include <ctime>

namespace vonu::crash {
namespace {

using nlohmann::json;

// Leaves the key absent, not null, when the optional is empty.
void put_if(json& object, const char* key, const std::optional<std::string>& value) {
    if (value) {
        object[key] = *value;
    }
}

} // namespace

std::string format_timestamp(Timestamp time) {
    using namespace std::chrono;
    // floor, not truncation, keeps the fraction from going negative. 1.5 s after the epoch gives 1
    // second and 500000 micros, printed "1970-01-01T00:00:01.500000Z".
    const auto seconds = floor<std::chrono::seconds>(time);
    const auto micros = duration_cast<microseconds>(time - seconds).count();
    const std::time_t whole = system_clock::to_time_t(seconds);
    // gmtime_r splits the seconds into UTC calendar fields stored in these local parts.
    std::tm parts{};
    ::gmtime_r(&whole, &parts);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(micros));
    return buffer;
}

std::string format_address(std::uintptr_t address) {
    // Room for "0x", two hex digits per byte of an address and the NUL, e.g. 19 bytes when
    // addresses are 8 bytes.
    char buffer[2 + 2 * sizeof(std::uintptr_t) + 1];
    // Lowercase and unpadded: 0x1a2b prints as "0x1a2b".
    std::snprintf(buffer, sizeof buffer, "0x%lx", static_cast<unsigned long>(address));
    return buffer;
}

json to_json(const Frame& frame) {
    json out = json::object();
    out["instruction_addr"] = format_address(frame.instruction_addr);
    put_if(out, "function", frame.function);
    put_if(out, "package", frame.package);
    if (frame.symbol_addr) {
        out["symbol_addr"] = format_address(*frame.symbol_addr);
    }
    if (frame.image_addr) {
        out["image_addr"] = format_address(*frame.image_addr);
    }
    if (frame.in_app) {
        out["in_app"] = *frame.in_app;
    }
    return out;
}

json to_json(const Stacktrace& stacktrace) {
    json frames = json::array();
    for (const auto& frame : stacktrace.frames) {
        frames.push_back(to_json(frame));
    }
    return json{{"frames", std::move(frames)}};
}

json to_json(const Breadcrumb& breadcrumb) {
    json out = json::object();
    out["timestamp"] = format_timestamp(breadcrumb.timestamp);
    put_if(out, "type", breadcrumb.type);
    put_if(out, "category", breadcrumb.category);
    put_if(out, "message", breadcrumb.message);
    out["level"] = to_string(breadcrumb.level);
    // Null data is omitted instead of being sent.
    if (!breadcrumb.data.is_null()) {
        out["data"] = breadcrumb.data;
    }
    return out;
}

// Every field is always written; image_addr is hex text while image_size stays a number.
json to_json(const DebugImage& image) {
    return json{{"type", image.type},
                {"code_file", image.code_file},
                {"code_id", image.code_id},
                {"debug_id", image.debug_id},
                {"image_addr", format_address(image.image_addr)},
                {"image_size", image.image_size}};
}

json to_json(const Event& event) {
    json out = json::object();
    out["event_id"] = event.event_id.simple();
    // An event without its own timestamp gets the time of conversion, so two conversions can give
    // different times.
    out["timestamp"] = format_timestamp(event.timestamp.value_or(std::chrono::system_clock::now()));
    out["platform"] = event.platform;
    out["level"] = to_string(event.level);
    if (event.message) {
        // The message goes under logentry.formatted.
        out["logentry"] = json{{"formatted", *event.message}};
    }
    put_if(out, "logger", event.logger);
    put_if(out, "release", event.release);
    put_if(out, "environment", event.environment);
    put_if(out, "server_name", event.server_name);
    put_if(out, "dist", event.dist);

    // Exceptions, threads and breadcrumbs are each wrapped as {"values": [...]} and left out when
    // their list is empty.
    if (!event.exceptions.empty()) {
        json values = json::array();
        for (const auto& exception : event.exceptions) {
            json value = {{"type", exception.type}, {"value", exception.value}};
            if (exception.thread_id) {
                value["thread_id"] = *exception.thread_id;
            }
            if (exception.mechanism) {
                json mechanism = {{"type", exception.mechanism->type}};
                if (exception.mechanism->handled) {
                    mechanism["handled"] = *exception.mechanism->handled;
                }
                put_if(mechanism, "description", exception.mechanism->description);
                if (!exception.mechanism->meta.is_null()) {
                    mechanism["meta"] = exception.mechanism->meta;
                }
                value["mechanism"] = std::move(mechanism);
            }
            if (exception.stacktrace) {
                value["stacktrace"] = to_json(*exception.stacktrace);
            }
            values.push_back(std::move(value));
        }
        out["exception"] = json{{"values", std::move(values)}};
    }

    if (!event.threads.empty()) {
        json values = json::array();
        for (const auto& thread : event.threads) {
            json value = json::object();
            if (thread.id) {
                value["id"] = *thread.id;
            }
            put_if(value, "name", thread.name);
            // current and crashed are always written, unlike the optional id and name.
            value["current"] = thread.current;
            value["crashed"] = thread.crashed;
            if (thread.stacktrace) {
                value["stacktrace"] = to_json(*thread.stacktrace);
            }
            values.push_back(std::move(value));
        }
        out["threads"] = json{{"values", std::move(values)}};
    }

    // contexts, tags and extra are copied as they are and left out when empty.
    if (!event.contexts.empty()) {
        out["contexts"] = event.contexts;
    }
    if (!event.tags.empty()) {
        out["tags"] = event.tags;
    }
    if (!event.extra.empty()) {
        out["extra"] = event.extra;
    }
    if (!event.breadcrumbs.empty()) {
        json values = json::array();
        for (const auto& breadcrumb : event.breadcrumbs) {
            values.push_back(to_json(breadcrumb));
        }
        out["breadcrumbs"] = json{{"values", std::move(values)}};
    }
    // Written under debug_meta.images only when the optional is set and non-empty.
    if (event.debug_images && !event.debug_images->empty()) {
        json images = json::array();
        for (const auto& image : *event.debug_images) {
            images.push_back(to_json(image));
        }
        out["debug_meta"] = json{{"images", std::move(images)}};
    }
    if (event.sdk) {
        out["sdk"] = json{{"name", event.sdk->name},
                          {"version", event.sdk->version},
                          {"integrations", event.sdk->integrations}};
    }
    return out;
}

} // namespace vonu::crash

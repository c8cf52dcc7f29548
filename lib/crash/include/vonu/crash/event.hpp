// The event model: what one report carries, and its JSON form on the wire.
#pragma once

#include "vonu/crash/level.hpp"
#include "vonu/crash/uuid.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vonu::crash {

using Timestamp = std::chrono::system_clock::time_point;

struct Frame {
    std::uintptr_t instruction_addr = 0;
    // Demangled function name, where the binary has one.
    std::optional<std::string> function;
    // The module (executable or shared library) the address belongs to.
    std::optional<std::string> package;
    std::optional<std::uintptr_t> symbol_addr;
    std::optional<std::uintptr_t> image_addr;
    std::optional<bool> in_app;
};

// Frames ordered from the outermost caller to the innermost callee, as the protocol wants them.
struct Stacktrace {
    std::vector<Frame> frames;
};

struct ThreadInfo {
    std::optional<std::uint64_t> id;
    std::optional<std::string> name;
    bool current = false;
    bool crashed = false;
    std::optional<Stacktrace> stacktrace;
};

struct Mechanism {
    std::string type;
    std::optional<bool> handled;
    std::optional<std::string> description;
    nlohmann::json meta; // null: none
};

struct ExceptionInfo {
    std::string type;
    std::string value;
    std::optional<std::uint64_t> thread_id;
    std::optional<Mechanism> mechanism;
    std::optional<Stacktrace> stacktrace;
};

// A loaded object (executable or shared library) that the frames of an event point into.
struct DebugImage {
    std::string type = "elf";
    std::string code_file;
    std::string code_id;  // the GNU build id in hexadecimal
    std::string debug_id; // the build id in GUID form
    std::uintptr_t image_addr = 0;
    std::uint64_t image_size = 0;
};

struct Breadcrumb {
    Timestamp timestamp = std::chrono::system_clock::now();
    std::optional<std::string> type;
    std::optional<std::string> category;
    std::optional<std::string> message;
    Level level = Level::info;
    nlohmann::json data; // null: none
};

struct SdkInfo {
    std::string name;
    std::string version;
    std::vector<std::string> integrations;
};

struct Event {
    Uuid event_id;                      // nil: the client assigns one
    std::optional<Timestamp> timestamp; // unset: the client stamps the capture time
    Level level = Level::error;
    std::string platform = "native";
    std::optional<std::string> message;
    std::optional<std::string> logger;
    std::optional<std::string> release;
    std::optional<std::string> environment;
    std::optional<std::string> server_name;
    std::optional<std::string> dist;
    std::vector<ExceptionInfo> exceptions;
    std::vector<ThreadInfo> threads;
    nlohmann::json contexts = nlohmann::json::object();
    std::map<std::string, std::string> tags;
    nlohmann::json extra = nlohmann::json::object();
    std::vector<Breadcrumb> breadcrumbs;
    std::optional<SdkInfo> sdk;
    // Unset: the client adds the objects of this process that the event's frames point into. Set
    // (even empty) for events of another process, whose objects only it could name.
    std::optional<std::vector<DebugImage>> debug_images;
};

// RFC 3339 in UTC with microseconds: "2024-05-01T12:30:45.123456Z".
std::string format_timestamp(Timestamp time);
// "0x" and lower-case hexadecimal digits.
std::string format_address(std::uintptr_t address);

nlohmann::json to_json(const Frame& frame);
nlohmann::json to_json(const Stacktrace& stacktrace);
nlohmann::json to_json(const Breadcrumb& breadcrumb);
nlohmann::json to_json(const DebugImage& image);
nlohmann::json to_json(const Event& event);

} // namespace vonu::crash

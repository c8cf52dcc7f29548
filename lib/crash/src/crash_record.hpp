// Records of fatal signals left by earlier runs: reading them, turning them into events and sending
// them.
#pragma once

#include "vonu/crash/event.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vonu::crash {

class Client;

// An object the crashed process had loaded, as its handler read it from memory.
struct RecordedImage {
    std::uintptr_t start = 0;
    std::uint64_t size = 0;
    std::string build_id; // hexadecimal
};

struct CrashRecord {
    // Drawn when the process prepared its record; nil in records that carry none.
    Uuid event_id;
    int signal_number = 0;
    int code = 0;
    std::uintptr_t fault_address = 0;
    std::uintptr_t pc = 0;
    std::uint64_t thread_id = 0;
    std::string thread_name;
    std::optional<Timestamp> time;
    std::optional<std::string> release;
    std::optional<std::string> environment;
    // Innermost first, as the handler saw them.
    std::vector<std::uintptr_t> frames;
    // The objects that the frames point into.
    std::vector<RecordedImage> images;
    // The crashed process's /proc/self/maps.
    std::string maps;
    // False when the record stops before its end marker (the handler was cut short).
    bool complete = false;
};

struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::uint64_t offset = 0;
    std::uint64_t inode = 0;
    std::string path;
};

// Nothing when the text is no record at all.
std::optional<CrashRecord> parse_crash_record(std::string_view text);
std::vector<Mapping> parse_maps(std::string_view text);

// "SIGSEGV" and "Segmentation fault" for 11, and so on; "signal <n>" for others.
std::string signal_name(int signal_number);
std::string signal_description(int signal_number);

// The event for a record, its frames symbolised through `current_maps` (this process's map): an
// address inside a file that this process has mapped too (same path and inode) gets that file's
// function name.
Event event_from_record(const CrashRecord& record, const std::vector<Mapping>& current_maps);

// Sends the records that ended processes left in `directory` through `client`, and removes each
// once the ingest endpoint has accepted it (a 2xx answer); any other outcome keeps it for the next
// start, where it is sent again under the same event id. Empty and unreadable records are removed at
// once; records of running processes are left alone.
void send_pending_crash_records(const std::filesystem::path& directory, Client& client);

} // namespace vonu::crash

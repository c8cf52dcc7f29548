/*
 * Gathers operating-system, device and runtime context once at setup and merges it into each
 * event, never replacing keys the event already has. OS data comes from uname and os-release
 * (/etc, falling back to /usr/lib). The device model and family come from the DMI directory, and
 * the runtime from compiler macros fixed at build time. Files that are missing or unreadable
 * simply leave their fields out.
 */
#include "contexts.hpp"

#include "vonu/crash/integration.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

namespace vonu::crash {
namespace {

// A file that cannot be opened yields "", which callers treat as absent. Trailing newlines, spaces
// and carriage returns are stripped, so "ThinkPad\n" becomes "ThinkPad".
std::string read_small_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) {
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string content = text.str();
    while (!content.empty() && (content.back() == '\n' || content.back() == ' ' || content.back() == '\r')) {
        content.pop_back();
    }
    return content;
}

// Only matching outer quotes are removed, so "22.04" becomes 22.04. Inside double quotes a
// backslash is dropped and the next character kept, but a backslash as the last character stays.
// Single quotes keep backslashes literally.
std::string unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        const char quote = value.front();
        value = value.substr(1, value.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) {
                ++i;
            }
            out += value[i];
        }
        return out;
    }
    return std::string(value);
}

// These values describe the compiler this file was built with, not the running system.
// raw_description is added only when built against libstdc++.
nlohmann::json runtime_context() {
#if defined(__clang__)
    const char* compiler = "clang";
    const std::string version = std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) +
                                "." + std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
    const char* compiler = "gcc";
    const std::string version = std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
                                std::to_string(__GNUC_PATCHLEVEL__);
#else
    const char* compiler = "c++";
    const std::string version = "unknown";
#endif
    nlohmann::json runtime = {{"type", "runtime"}, {"name", compiler}, {"version", version}};
#if defined(_GLIBCXX_RELEASE)
    runtime["raw_description"] = std::string(compiler) + " " + version + ", libstdc++ " +
                                 std::to_string(_GLIBCXX_RELEASE) + ", C++ " + std::to_string(__cplusplus);
#endif
    return runtime;
}

} // namespace

// Lines are split on \n and trailing CR and spaces are trimmed; leading spaces are not. Blank
// lines, # lines and lines with no key before '=' are skipped. A repeated key keeps its last
// value.
std::map<std::string, std::string> parse_os_release(std::string_view text) {
    std::map<std::string, std::string> fields;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // With no further newline, the rest of the text is consumed.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            continue;
        }
        fields[std::string(line.substr(0, equals))] = unquote(line.substr(equals + 1));
    }
    return fields;
}

nlohmann::json collect_contexts(const std::filesystem::path& dmi_directory) {
    utsname uts{};
    const bool have_uts = ::uname(&uts) == 0;

    std::string os_release = read_small_file("/etc/os-release");
    if (os_release.empty()) {
        os_release = read_small_file("/usr/lib/os-release");
    }
    const auto release = parse_os_release(os_release);
    auto field = [&release](const char* key) -> std::string {
        const auto found = release.find(key);
        return found == release.end() ? std::string{} : found->second;
    };

    nlohmann::json os = {{"type", "os"}};
    const std::string name = field("NAME");
    // NAME from os-release wins; otherwise the kernel's sysname is used, and "Linux" only when
    // uname failed.
    os["name"] = !name.empty() ? name : (have_uts ? std::string(uts.sysname) : std::string("Linux"));
    if (const std::string version = field("VERSION_ID"); !version.empty()) {
        os["version"] = version;
    }
    if (const std::string pretty = field("PRETTY_NAME"); !pretty.empty()) {
        os["raw_description"] = pretty;
    }
    if (have_uts) {
        os["kernel_version"] = uts.release;
        os["build"] = uts.version;
    }

    nlohmann::json device = {{"type", "device"}};
    // No model rather than a stand-in: the architecture has a key of its own.
    if (const std::string model = read_small_file(dmi_directory / "product_name"); !model.empty()) {
        device["model"] = model;
    }
    if (const std::string family = read_small_file(dmi_directory / "product_family"); !family.empty()) {
        device["family"] = family;
    }
    if (have_uts) {
        device["arch"] = uts.machine;
    }

    return nlohmann::json{
        {"os", std::move(os)}, {"device", std::move(device)}, {"runtime", runtime_context()}};
}

void ContextsIntegration::setup(ClientOptions& /*options*/) {
    // The context is read once; changes on the machine after setup are not seen.
    m_contexts = collect_contexts();
}

bool ContextsIntegration::process_event(Event& event, const ClientOptions& /*options*/) {
    // A non-object contexts value is replaced by an empty object, which discards what it held.
    if (!event.contexts.is_object()) {
        event.contexts = nlohmann::json::object();
    }
    for (const auto& [key, value] : m_contexts.items()) {
        // Whole entries are kept or added: an event's own "os" is left untouched, not merged field
        // by field.
        if (!event.contexts.contains(key)) {
            event.contexts[key] = value;
        }
    }
    return true;
}

} // namespace vonu::crash

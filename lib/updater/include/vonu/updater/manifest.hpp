// The update service's answer: the manifest document and the choice of the entry for this platform.
//
// Everything here is pure (no I/O) so that the rules can be tested case by case.
// Thread-safety: pure functions over values.
#pragma once

#include "vonu/semver/semver.hpp"
#include "vonu/updater/error.hpp"
#include "vonu/updater/rfc3339.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vonu::updater {

// Which platform entry of a manifest applies to this program.
struct PlatformTarget {
    // Operating-system name: "linux" here, "darwin" on macOS.
    std::string os;
    std::string arch;
    // The recorded package type ("deb", "rpm", "appimage", ...), "app" when none is recorded.
    std::string package_type;

    // "<os>-<arch>-<package_type>", looked up first.
    std::string full_key() const { return os + "-" + arch + "-" + package_type; }
    // "<os>-<arch>", looked up when the full key gives no entry.
    std::string short_key() const { return os + "-" + arch; }
};

struct ReleaseEntry {
    // The package address (a parsed and re-serialised URL).
    std::string url;
    // base64 of a minisign signature text.
    std::string signature;
};

struct Manifest {
    // The version text with its leading "v"s removed.
    std::string version_text;
    semver::Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date_text;
    std::optional<DateTime> pub_date;
    // The "platforms" object when present; its entries are read only when looked up.
    std::optional<nlohmann::json> platforms;
    // Top-level "url" and "signature": the entry when "platforms" is absent.
    std::optional<ReleaseEntry> top_level;
};

// The deepest nesting of arrays and objects that a manifest may hold (the manifest itself needs
// three levels: the document, "platforms" and an entry).
inline constexpr std::size_t max_manifest_depth = 64;

// Reads a manifest body in memory proportional to its size; nothing is thrown. Fails on a body
// nested deeper than `max_manifest_depth` ("the update manifest nests deeper than 64 levels"), on
// a body that is not one JSON object, a field given twice
// ("version" and "name" are one field), a missing or malformed "version", a "pub_date" that is
// no RFC 3339 date-time, a field of the wrong JSON type, and, without "platforms", a missing or
// invalid top-level "url" or "signature".
std::expected<Manifest, Error> parse_manifest(std::string_view body);

struct PlatformChoice {
    // The key whose entry was taken.
    std::string key;
    ReleaseEntry entry;
};

// The first of the target's two keys whose entry in `platforms` gives both an address and a
// signature; fails with the fallback-platforms message when neither does.
std::expected<PlatformChoice, Error> choose_platform_entry(const nlohmann::json& platforms,
                                                           const PlatformTarget& target);

// An update on offer.
struct Release {
    std::string version_text;
    semver::Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    ReleaseEntry entry;
    // The platform key the entry came from; empty when it came from the top level.
    std::string platform_key;
};

// Reads an HTTP answer of the manifest endpoint: 204 and any status outside 200..299 are no
// update; other 2xx bodies are read as a manifest. A manifest that offers a version greater than
// `current` yields the release for `target`; an equal or lower version is no update.
std::expected<std::optional<Release>, Error>
read_answer(long status, std::string_view body, const semver::Version& current, const PlatformTarget& target);

} // namespace vonu::updater

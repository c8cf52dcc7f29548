#include "vonu/updater/manifest.hpp"

#include "vonu/url/url.hpp"

#include <array>
#include <set>
#include <vector>

namespace vonu::updater {

namespace {

using nlohmann::json;

// A key that appeared more than once in the object at `object_path` ("" for the top level,
// "/platforms/linux-x86_64" for a platform entry).
struct DuplicateKey {
    std::string object_path;
    std::string key;
};

struct ParsedDocument {
    json value;
    std::vector<DuplicateKey> duplicates;
};

// The DOM that nlohmann builds keeps only the last of repeated keys, so repetitions are noted while
// parsing.
std::expected<ParsedDocument, Error> parse_document(std::string_view body) {
    struct Frame {
        bool is_object = false;
        std::string path;
        std::set<std::string> keys;
        std::string last_key;
    };
    std::vector<Frame> frames;
    ParsedDocument document;

    const auto note = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
        case json::parse_event_t::array_start: {
            std::string path;
            if (!frames.empty()) {
                const auto& parent = frames.back();
                path = parent.path + "/" + (parent.is_object ? parent.last_key : std::string("[]"));
            }
            frames.push_back(
                Frame{.is_object = event == json::parse_event_t::object_start, .path = std::move(path)});
            break;
        }
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            if (!frames.empty()) {
                frames.pop_back();
            }
            break;
        case json::parse_event_t::key:
            if (!frames.empty() && parsed.is_string()) {
                auto& frame = frames.back();
                auto key = parsed.get<std::string>();
                if (!frame.keys.insert(key).second) {
                    document.duplicates.push_back({frame.path, key});
                }
                frame.last_key = std::move(key);
            }
            break;
        case json::parse_event_t::value:
            break;
        }
        return true;
    };

    try {
        document.value = json::parse(body.begin(), body.end(), note);
    } catch (const json::exception& e) {
        return std::unexpected(Error{std::string("the update manifest is not valid JSON: ") + e.what()});
    }
    return document;
}

Error missing_field(std::string_view field) {
    return Error{"missing field `" + std::string(field) + "`"};
}
Error duplicate_field(std::string_view field) {
    return Error{"duplicate field `" + std::string(field) + "`"};
}
Error wrong_type(std::string_view field, std::string_view expected) {
    return Error{"invalid type for `" + std::string(field) + "`: expected " + std::string(expected)};
}

// An optional text field: absent and null are both "not given".
std::expected<std::optional<std::string>, Error> optional_string(const json& object, std::string_view field) {
    const auto it = object.find(field);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        return std::unexpected(wrong_type(field, "a string"));
    }
    return it->get<std::string>();
}

std::expected<std::string, Error> parse_package_url(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed) {
        return std::unexpected(Error{"invalid value for `url`: " + parsed.error().message});
    }
    return parsed->href();
}

std::string strip_leading_v(std::string_view text) {
    while (text.starts_with('v')) {
        text.remove_prefix(1);
    }
    return std::string(text);
}

} // namespace

std::expected<Manifest, Error> parse_manifest(std::string_view body) {
    auto document = parse_document(body);
    if (!document) {
        return std::unexpected(document.error());
    }
    const json& root = document->value;
    if (!root.is_object()) {
        return std::unexpected(Error{"the update manifest is not a JSON object"});
    }

    // "name" is another spelling of "version": giving both is giving the field twice.
    static constexpr std::array<std::string_view, 6> fields = {"version",   "notes", "pub_date",
                                                               "platforms", "url",   "signature"};
    for (const auto& duplicate : document->duplicates) {
        if (!duplicate.object_path.empty()) {
            continue;
        }
        const std::string_view key = duplicate.key == "name" ? std::string_view("version") : duplicate.key;
        for (const auto field : fields) {
            if (key == field) {
                return std::unexpected(duplicate_field(field));
            }
        }
    }
    if (root.contains("version") && root.contains("name")) {
        return std::unexpected(duplicate_field("version"));
    }

    Manifest manifest;

    const auto version_it = root.contains("version") ? root.find("version") : root.find("name");
    if (version_it == root.end()) {
        return std::unexpected(missing_field("version"));
    }
    if (!version_it->is_string()) {
        return std::unexpected(wrong_type("version", "a string"));
    }
    manifest.version_text = strip_leading_v(version_it->get<std::string>());
    auto version = semver::parse(manifest.version_text);
    if (!version) {
        return std::unexpected(Error{"invalid value for `version`: " + version.error().message});
    }
    manifest.version = std::move(*version);

    auto notes = optional_string(root, "notes");
    if (!notes) {
        return std::unexpected(notes.error());
    }
    manifest.notes = std::move(*notes);

    auto pub_date = optional_string(root, "pub_date");
    if (!pub_date) {
        return std::unexpected(pub_date.error());
    }
    if (*pub_date) {
        auto parsed = parse_rfc3339(**pub_date);
        if (!parsed) {
            return std::unexpected(Error{"invalid value for `pub_date`: " + parsed.error()});
        }
        manifest.pub_date = *parsed;
        manifest.pub_date_text = std::move(*pub_date);
    }

    auto url = optional_string(root, "url");
    if (!url) {
        return std::unexpected(url.error());
    }
    auto signature = optional_string(root, "signature");
    if (!signature) {
        return std::unexpected(signature.error());
    }

    if (const auto platforms = root.find("platforms"); platforms != root.end() && !platforms->is_null()) {
        if (!platforms->is_object()) {
            return std::unexpected(wrong_type("platforms", "an object"));
        }
        // Repeated "url" or "signature" inside an entry is caught here for every entry, so that a
        // manifest is either well formed or refused, whichever platform reads it.
        for (const auto& duplicate : document->duplicates) {
            const std::string_view path = duplicate.object_path;
            const bool in_entry =
                path.starts_with("/platforms/") &&
                path.find('/', std::string_view("/platforms/").size()) == std::string_view::npos;
            if (in_entry && (duplicate.key == "url" || duplicate.key == "signature")) {
                return std::unexpected(duplicate_field(duplicate.key));
            }
        }
        manifest.platforms = *platforms;
        return manifest;
    }

    if (!*url) {
        return std::unexpected(Error{"the `url` field was not set on the updater response"});
    }
    if (!*signature) {
        return std::unexpected(Error{"the `signature` field was not set on the updater response"});
    }
    auto href = parse_package_url(**url);
    if (!href) {
        return std::unexpected(href.error());
    }
    manifest.top_level = ReleaseEntry{.url = std::move(*href), .signature = std::move(**signature)};
    return manifest;
}

std::expected<PlatformChoice, Error> choose_platform_entry(const nlohmann::json& platforms,
                                                           const PlatformTarget& target) {
    const std::array<std::string, 2> keys = {target.full_key(), target.short_key()};
    if (platforms.is_object()) {
        for (const auto& key : keys) {
            const auto entry = platforms.find(key);
            if (entry == platforms.end() || !entry->is_object()) {
                continue;
            }
            const auto url = entry->find("url");
            const auto signature = entry->find("signature");
            if (url == entry->end() || !url->is_string() || signature == entry->end() ||
                !signature->is_string()) {
                continue;
            }
            auto href = parse_package_url(url->get<std::string>());
            if (!href) {
                continue;
            }
            return PlatformChoice{
                .key = key, .entry = {.url = std::move(*href), .signature = signature->get<std::string>()}};
        }
    }
    return std::unexpected(Error{"None of the fallback platforms `" + keys[0] + "/" + keys[1] +
                                 "` were found in the response `platforms` object"});
}

std::expected<std::optional<Release>, Error> read_answer(long status, std::string_view body,
                                                         const semver::Version& current,
                                                         const PlatformTarget& target) {
    if (status == 204 || status < 200 || status > 299) {
        return std::nullopt;
    }
    auto manifest = parse_manifest(body);
    if (!manifest) {
        return std::unexpected(manifest.error());
    }
    if (!(manifest->version > current)) {
        return std::nullopt;
    }

    Release release{.version_text = std::move(manifest->version_text),
                    .version = std::move(manifest->version),
                    .notes = std::move(manifest->notes),
                    .pub_date = std::move(manifest->pub_date_text),
                    .entry = {},
                    .platform_key = {}};
    if (manifest->platforms) {
        auto choice = choose_platform_entry(*manifest->platforms, target);
        if (!choice) {
            return std::unexpected(choice.error());
        }
        release.entry = std::move(choice->entry);
        release.platform_key = std::move(choice->key);
    } else {
        release.entry = std::move(*manifest->top_level);
    }
    return release;
}

} // namespace vonu::updater

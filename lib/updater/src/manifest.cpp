/*
 * Parses an update manifest given as a JSON body and picks the release entry for the running
 * platform. parse_document first runs the Scan pass, which bounds nesting and catches repeated
 * keys that the nlohmann DOM would otherwise collapse, and only then builds the DOM. read_manifest
 * validates the version (or its alias "name"), notes and pub_date. It then keeps either the
 * platforms object whole or a top-level url and signature pair. choose_entry later looks up the
 * target's full key and then its short key in platforms, and read_answer ties these steps to an
 * HTTP status and body. The public entry points turn any exception thrown inside into an Error.
 */
#include "vonu/updater/manifest.hpp"

#include "vonu/url/url.hpp"

#include <array>
#include <set>
#include <vector>

namespace vonu::updater {

namespace {

using nlohmann::json;

// Where a repeated key matters: at the top level (for the manifest's own fields) and in a
// platform entry (for "url" and "signature").
enum class Role { top, platforms, entry, other };

// A first pass over the body, in memory proportional to it: checks the nesting and notes the
// first repeated key of each kind that matters. The DOM that nlohmann builds keeps only the last of
// repeated keys, and is built only once this pass has accepted the body.
class Scan final : public nlohmann::json_sax<json> {
public:
    // The first key that matters() names and that appears twice in the top-level object.
    std::optional<std::string> top_duplicate;
    // The first "url" or "signature" repeated inside any platform entry, whichever entry that is.
    std::optional<std::string> entry_duplicate;
    // Set by a parse error or by the depth limit; the callback that sets it returns false, which
    // stops sax_parse.
    std::optional<std::string> failure;

    // Every scalar is accepted; this pass cares only about structure and keys.
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    // Objects and arrays both count toward depth, but only objects can take the top, platforms or
    // entry roles.
    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }

    // m_pending_key remembers the latest key so open() can tell which object is the value of
    // "platforms".
    bool key(string_t& key) override {
        auto& frame = m_frames.back();
        if (frame.role == Role::top || frame.role == Role::entry) {
            // insert fails on a repeat, and only the first repeat that matters is kept: in
            // {"url":1,"notes":2,"notes":3,"url":4}, top_duplicate becomes "notes".
            if (!frame.keys.insert(key).second) {
                auto& first = frame.role == Role::top ? top_duplicate : entry_duplicate;
                if (!first && matters(frame.role, key)) {
                    first = key;
                }
            }
        }
        m_pending_key = key;
        return true;
    }

    // Records the parser's message and returns false to stop the parse.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        failure = std::string("the update manifest is not valid JSON: ") + error.what();
        return false;
    }

private:
    struct Frame {
        Role role = Role::other;
        // Only for the roles whose repeated keys matter.
        std::set<std::string> keys;
    };

    // At the top level, "url" and "signature" also count because a manifest without platforms
    // carries them there.
    static bool matters(Role role, std::string_view key) {
        if (role == Role::entry) {
            return key == "url" || key == "signature";
        }
        return key == "version" || key == "name" || key == "notes" || key == "pub_date" ||
               key == "platforms" || key == "url" || key == "signature";
    }

    bool value() { return true; }

    bool open(bool is_object) {
        // The check comes before the push, so at most max_manifest_depth containers are ever open
        // at once.
        if (m_frames.size() >= max_manifest_depth) {
            failure =
                "the update manifest nests deeper than " + std::to_string(max_manifest_depth) + " levels";
            return false;
        }
        Role role = Role::other;
        if (is_object) {
            if (m_frames.empty()) {
                role = Role::top;
            } else if (m_frames.back().role == Role::top && m_pending_key == "platforms") {
                role = Role::platforms;
            } else if (m_frames.back().role == Role::platforms) {
                role = Role::entry;
            }
        }
        m_frames.push_back(Frame{.role = role, .keys = {}});
        return true;
    }

    bool close() {
        m_frames.pop_back();
        return true;
    }

    std::vector<Frame> m_frames;
    std::string m_pending_key;
};

// Carries the DOM together with the repeats found by Scan, since the DOM itself has lost them.
struct ParsedDocument {
    json value;
    std::optional<std::string> top_duplicate;
    std::optional<std::string> entry_duplicate;
};

std::expected<ParsedDocument, Error> parse_document(std::string_view body) {
    Scan scan;
    // Either a false return or a recorded failure refuses the body; value_or supplies a general
    // message if no reason was recorded.
    if (!json::sax_parse(body.begin(), body.end(), &scan) || scan.failure) {
        return std::unexpected(Error{scan.failure.value_or("the update manifest is not valid JSON")});
    }
    // The body is parsed a second time into the DOM; anything json::parse throws is caught in
    // parse_manifest.
    return ParsedDocument{.value = json::parse(body.begin(), body.end()),
                          .top_duplicate = std::move(scan.top_duplicate),
                          .entry_duplicate = std::move(scan.entry_duplicate)};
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
    // The returned string is the field's text exactly as given; callers decide how to validate it.
    return it->get<std::string>();
}

// Returns the parsed URL's href() rather than the raw text, so stored package URLs are in the URL
// library's serialized form.
std::expected<std::string, Error> parse_package_url(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed) {
        return std::unexpected(Error{"invalid value for `url`: " + parsed.error().message});
    }
    return parsed->href();
}

// Removes every leading 'v', so "vv1.2.3" becomes "1.2.3" while "1.0" is unchanged.
std::string strip_leading_v(std::string_view text) {
    while (text.starts_with('v')) {
        text.remove_prefix(1);
    }
    return std::string(text);
}

// Declared ahead so the public wrappers below can call them before their definitions.
std::expected<Manifest, Error> read_manifest(std::string_view body);
std::expected<PlatformChoice, Error> choose_entry(const nlohmann::json& platforms,
                                                  const PlatformTarget& target);

} // namespace

std::expected<Manifest, Error> parse_manifest(std::string_view body) {
    // Nothing thrown inside (a JSON type or range error, memory running out) leaves the reader.
    try {
        return read_manifest(body);
    } catch (const std::exception& e) {
        return std::unexpected(Error{std::string("the update manifest cannot be read: ") + e.what()});
    }
}

// Looking up JSON values can throw, so choose_entry is wrapped in the same way as read_manifest.
std::expected<PlatformChoice, Error> choose_platform_entry(const nlohmann::json& platforms,
                                                           const PlatformTarget& target) {
    try {
        return choose_entry(platforms, target);
    } catch (const std::exception& e) {
        return std::unexpected(Error{std::string("the update manifest cannot be read: ") + e.what()});
    }
}

namespace {

std::expected<Manifest, Error> read_manifest(std::string_view body) {
    auto document = parse_document(body);
    if (!document) {
        return std::unexpected(document.error());
    }
    const json& root = document->value;
    if (!root.is_object()) {
        return std::unexpected(Error{"the update manifest is not a JSON object"});
    }

    // "name" is another spelling of "version": giving both is giving the field twice.
    if (const auto& key = document->top_duplicate) {
        // A repeated "name" is reported as a repeated "version", matching the alias rule.
        return std::unexpected(duplicate_field(*key == "name" ? std::string_view("version") : *key));
    }
    // Both keys given once each is also a repeat of the version field.
    if (root.contains("version") && root.contains("name")) {
        return std::unexpected(duplicate_field("version"));
    }

    Manifest manifest;

    // "version" is preferred; "name" is looked up only when "version" is absent.
    const auto version_it = root.contains("version") ? root.find("version") : root.find("name");
    if (version_it == root.end()) {
        return std::unexpected(missing_field("version"));
    }
    if (!version_it->is_string()) {
        return std::unexpected(wrong_type("version", "a string"));
    }
    // The stored text is the stripped form: "v1.4.0" is kept as "1.4.0" and that string is what
    // semver parses.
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
    // pub_date is stored only when given and valid RFC 3339; both the parsed value and its
    // original text are kept.
    if (*pub_date) {
        auto parsed = parse_rfc3339(**pub_date);
        if (!parsed) {
            return std::unexpected(Error{"invalid value for `pub_date`: " + parsed.error()});
        }
        manifest.pub_date = *parsed;
        manifest.pub_date_text = std::move(*pub_date);
    }

    // url and signature are type-checked even when platforms is present, so a top-level url of the
    // wrong type refuses the manifest either way.
    auto url = optional_string(root, "url");
    if (!url) {
        return std::unexpected(url.error());
    }
    auto signature = optional_string(root, "signature");
    if (!signature) {
        return std::unexpected(signature.error());
    }

    // A non-null platforms object takes precedence and makes the top-level url and signature
    // optional; a null platforms falls back to the top-level fields.
    if (const auto platforms = root.find("platforms"); platforms != root.end() && !platforms->is_null()) {
        if (!platforms->is_object()) {
            return std::unexpected(wrong_type("platforms", "an object"));
        }
        // Repeated "url" or "signature" inside an entry is caught here for every entry, so that a
        // manifest is either well formed or refused, whichever platform reads it.
        if (const auto& key = document->entry_duplicate) {
            return std::unexpected(duplicate_field(*key));
        }
        // The platforms object is kept whole; its entries are checked only when choose_entry picks
        // one.
        manifest.platforms = *platforms;
        return manifest;
    }

    // Without platforms, both top-level fields are required and the url must parse.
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

std::expected<PlatformChoice, Error> choose_entry(const nlohmann::json& platforms,
                                                  const PlatformTarget& target) {
    // The full key is tried before the short key.
    const std::array<std::string, 2> keys = {target.full_key(), target.short_key()};
    if (platforms.is_object()) {
        for (const auto& key : keys) {
            const auto entry = platforms.find(key);
            // An entry that is missing, is not an object, lacks a string url or signature, or has
            // a url that fails to parse is skipped. The short key can then still serve: a full-key
            // entry with a bad url and a valid short-key entry yields the short key.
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
    // The message names both keys tried, separated by "/".
    return std::unexpected(Error{"None of the fallback platforms `" + keys[0] + "/" + keys[1] +
                                 "` were found in the response `platforms` object"});
}

} // namespace

// A missing update is an empty optional; only a bad manifest, or one with no usable entry for the
// target, is an error.
std::expected<std::optional<Release>, Error> read_answer(long status, std::string_view body,
                                                         const semver::Version& current,
                                                         const PlatformTarget& target) {
    // 204 and any status outside 200 to 299 mean no update rather than an error: 404 yields
    // nullopt, while 200 has its body parsed.
    if (status == 204 || status < 200 || status > 299) {
        return std::nullopt;
    }
    auto manifest = parse_manifest(body);
    if (!manifest) {
        return std::unexpected(manifest.error());
    }
    // Only a strictly newer version counts; a manifest announcing the current version yields no
    // release.
    if (!(manifest->version > current)) {
        return std::nullopt;
    }

    // pub_date is passed on as the original text from the manifest, not the parsed value.
    Release release{.version_text = std::move(manifest->version_text),
                    .version = std::move(manifest->version),
                    .notes = std::move(manifest->notes),
                    .pub_date = std::move(manifest->pub_date_text),
                    .entry = {},
                    .platform_key = {}};
    // When platforms is present, failing to find a usable entry is an error. Otherwise
    // read_manifest has always set top_level.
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

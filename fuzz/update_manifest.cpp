// The update service's answer: the manifest body, the platform choice, the version and date
// texts in it. Properties: a chosen package address is a URL that re-parses to itself, and a
// version's text reads back as the same version.
#include "fuzz_input.hpp"
#include "vonu/semver/semver.hpp"
#include "vonu/updater/manifest.hpp"
#include "vonu/url/url.hpp"

namespace {

using vonu::fuzz::check;

void check_address(const std::string& address) {
    auto again = vonu::url::parse(address);
    check(again.has_value() && again->href() == address, "a package address is not a serialised URL",
          address);
}

void check_version(const vonu::semver::Version& version) {
    const auto text = version.to_string();
    auto again = vonu::semver::parse(text);
    check(again.has_value() && *again == version, "a version does not read back from its text", text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto body = vonu::fuzz::as_text(data, size);
    const vonu::updater::PlatformTarget target{.os = "linux", .arch = "x86_64", .package_type = "deb"};

    if (auto manifest = vonu::updater::parse_manifest(body)) {
        check_version(manifest->version);
        if (manifest->top_level) {
            check_address(manifest->top_level->url);
        }
        if (manifest->platforms) {
            if (auto choice = vonu::updater::choose_platform_entry(*manifest->platforms, target)) {
                check(choice->key == target.full_key() || choice->key == target.short_key(),
                      "an entry was taken under another key", choice->key);
                check_address(choice->entry.url);
            }
        }
    }
    const vonu::semver::Version current{.major = 0, .minor = 0, .patch = 1};
    if (auto answer = vonu::updater::read_answer(200, body, current, target); answer && *answer) {
        check((*answer)->version > current, "an update that is not newer was offered",
              (*answer)->version_text);
        check_address((*answer)->entry.url);
    }

    // The reader's pieces on their own: the whole input as a version and as a date-time.
    if (auto version = vonu::semver::parse(body)) {
        check_version(*version);
    }
    (void)vonu::updater::parse_rfc3339(body);
    return 0;
}

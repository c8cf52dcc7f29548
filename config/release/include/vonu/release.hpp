// What a packaged build of the program records about itself: its version, its package type and
// where it looks for updates. These values live in one small generated source file so that a
// package's program differs from the development build only in that file (a relink, not a
// rebuild); see vonu_release_variant() in config/release/CMakeLists.txt.
#pragma once

#include <string_view>

namespace vonu::release {

struct Release {
    // The program's version, a semantic version ("0.0.1").
    std::string_view version;
    // The package type recorded by packaging ("deb"); empty when none is recorded ("app").
    std::string_view package_type;
    // The host (and optional port) that serves the update manifest and packages.
    std::string_view download_host;
    // base64 of the minisign public key text that verifies update packages; empty: none verifies.
    std::string_view update_pubkey;
    // A PEM file of certificate authorities that the update requests trust instead of the
    // system's; empty in every build but the update tests' own.
    std::string_view update_ca_file;
};

const Release& current();

} // namespace vonu::release

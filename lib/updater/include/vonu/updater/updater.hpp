// The update facility: asks the update service whether a newer version exists, downloads the
// package, verifies its minisign signature against the configured public key and puts it in place.
//
// Usage:
//   auto updater = Updater::build(settings, env);          // the configuration's "updater" entry
//   auto update = updater->check();                        // error, nothing, or an offered update
//   if (update && *update) (*update)->download_and_install({}, {});
//
// Every call blocks on the network or the disk; run them off the UI thread. An Updater and an
// Update are values that may be copied and used from any thread; separate calls share no mutable
// state. Failures are returned as Error values, never thrown.
#pragma once

#include "vonu/updater/error.hpp"
#include "vonu/updater/manifest.hpp"
#include "vonu/updater/package_install.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vonu::updater {

// "vonu-updater/<version of this facility>", sent as the User-Agent of every request.
std::string_view user_agent();

// The processor architecture this program was built for, as the update service names it
// ("x86_64", "aarch64", ...): the `{{arch}}` value and the middle part of the platform keys.
std::string_view build_architecture();

// The largest manifest that is read; a longer answer is no manifest (held in memory whole).
inline constexpr std::size_t max_manifest_size = 1024 * 1024;
// The largest package that is downloaded by default (stored on disk while it is verified).
inline constexpr std::uint64_t default_max_package_size = 1024ULL * 1024 * 1024;

// What the running program tells the facility about itself.
struct UpdaterEnv {
    // The running version, a semantic version ("0.0.1").
    std::string current_version;
    // Operating-system name used in the endpoint and the platform keys.
    std::string target = "linux";
    std::string arch = std::string(build_architecture());
    // The package type recorded by packaging; empty means "app". It decides how an update is
    // installed (see package_install.hpp).
    std::string package_type = "app";
    // "app": the directory that holds the installed program; an install replaces it, and only when
    // it is the program's own install folder (install_folder.hpp).
    std::filesystem::path install_dir;
    // "app": the running program's file, relative to `install_dir` (normally its file name).
    std::filesystem::path executable;
    // "deb": the package manager that installs the update.
    PackageManager package_manager{};
    // A download that announces or sends more than this is abandoned.
    std::uint64_t max_package_size = default_max_package_size;
    // Once this holds true, requests in flight are abandoned within about a second and new ones
    // fail: the program is ending and must not wait for a server that stopped answering.
    std::shared_ptr<const std::atomic<bool>> abandon{};
    // Tests: a PEM file of certificate authorities to trust instead of the system's.
    std::optional<std::filesystem::path> ca_file;
    // Tests: fixed name resolutions in curl's "host:port:address" form.
    std::vector<std::string> resolve;
};

// Called for each received chunk of the package with the chunk's size and the announced total
// length (none when the server announced none). Runs on the calling thread.
using ProgressCallback =
    std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;
// Called once the whole package has been received, before it is verified and installed.
using DownloadFinishedCallback = std::function<void()>;

namespace detail {
struct Context;
class PackageFile;
} // namespace detail

// A downloaded package whose signature verified, kept in a file: beside the install folder when
// the program runs from an install folder of its own (where the staging folder of the install
// goes too), else in the temporary directory. Never held in memory. The file is removed when the
// last copy of this goes.
class DownloadedPackage {
public:
    const std::filesystem::path& path() const;

private:
    friend class Update;
    explicit DownloadedPackage(std::shared_ptr<const detail::PackageFile> file) : m_file(std::move(file)) {}

    std::shared_ptr<const detail::PackageFile> m_file;
};

// An update on offer.
class Update {
public:
    // The offered version as the manifest wrote it, leading "v"s removed.
    const std::string& version() const { return m_release.version_text; }
    const semver::Version& semver_version() const { return m_release.version; }
    const std::string& current_version() const;
    const std::optional<std::string>& notes() const { return m_release.notes; }
    const std::optional<std::string>& pub_date() const { return m_release.pub_date; }
    const std::string& download_url() const { return m_release.entry.url; }
    // base64 of the minisign signature text.
    const std::string& signature() const { return m_release.entry.signature; }
    // The platform key whose entry was taken; empty when the manifest had no "platforms".
    const std::string& platform_key() const { return m_release.platform_key; }

    // Downloads the package to a file and verifies its signature there.
    std::expected<DownloadedPackage, Error> download(const ProgressCallback& on_chunk = {},
                                                     const DownloadFinishedCallback& on_finished = {}) const;
    // Verifies `package` against the signature again and, only if it verifies, installs it when
    // the program runs from an install folder of its own.
    std::expected<InstallOutcome, Error> install(const DownloadedPackage& package) const;
    // Downloads the package to a file, verifies it there and installs it when the program runs
    // from an install folder of its own.
    std::expected<InstallOutcome, Error> download_and_install(
        const ProgressCallback& on_chunk = {}, const DownloadFinishedCallback& on_finished = {}) const;

private:
    friend class Updater;
    Update(Release release, std::shared_ptr<const detail::Context> context);
    std::expected<void, Error> verify(const std::filesystem::path& package) const;

    Release m_release;
    std::shared_ptr<const detail::Context> m_context;
};

class Updater {
public:
    // Builds the updater from the configuration's "updater" entry: "endpoints" (a list of manifest
    // URL templates, each https) and "pubkey" (base64 of a minisign public key text; may be
    // empty, and then no package verifies). Other keys are ignored. Makes no request.
    // Fails with "Updater does not have any endpoints set." when the list is missing or empty and
    // with "The configured updater endpoint must use a secure protocol like `https`." for an
    // endpoint of another scheme.
    static std::expected<Updater, Error> build(const nlohmann::json& updater_settings, UpdaterEnv env);

    // Fetches the manifest from the endpoints in order until one answers. No update when an
    // endpoint answers 204, when the offered version is not newer, or when no endpoint answers
    // with a 2xx status; an error when the manifest cannot be read or has no entry for this
    // platform.
    std::expected<std::optional<Update>, Error> check() const;

    // The manifest addresses with their placeholders filled, in the order they are tried.
    std::expected<std::vector<std::string>, Error> manifest_urls() const;

private:
    explicit Updater(std::shared_ptr<const detail::Context> context) : m_context(std::move(context)) {}

    std::shared_ptr<const detail::Context> m_context;
};

} // namespace vonu::updater

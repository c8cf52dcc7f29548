/*
 * Builds an updater from JSON settings, asks its endpoints for a newer release, then downloads,
 * verifies and installs it. Updater::build checks the settings and the environment and stores them
 * in one detail::Context held by a shared pointer. Each Update shares that context, so an Update
 * stays usable after its Updater is gone. check tries the manifest URLs in order, and the first
 * endpoint that answers decides. Update::download streams the package into a locked PackageFile,
 * verifies its minisign signature and returns it as a DownloadedPackage; install verifies again
 * and dispatches on the package type.
 */
#include "vonu/updater/updater.hpp"

#include "http.hpp"
#include "vonu/minisign/minisign.hpp"
#include "vonu/updater/endpoint.hpp"
#include "vonu/updater/install.hpp"
#include "vonu/updater/install_folder.hpp"
#include "vonu/updater/package_install.hpp"
#include "vonu/url/url.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#ifndef VONU_UPDATER_VERSION
#error "VONU_UPDATER_VERSION must be defined by the build"
#endif

namespace vonu::updater {

namespace fs = std::filesystem;

namespace detail {

// Holds what an Updater and its Updates share: the checked https endpoint templates, the base64
// public key, the environment, the parsed current version and the HTTP settings built from that
// environment.
struct Context {
    std::vector<std::string> endpoints;
    std::string pubkey;
    UpdaterEnv env;
    semver::Version current_version;
    HttpOptions http;
};

} // namespace detail

namespace {

constexpr std::string_view no_endpoints = "Updater does not have any endpoints set.";
constexpr std::string_view insecure_endpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";

// Any 2xx status counts as success.
bool is_success(long status) {
    return status >= 200 && status <= 299;
}

std::string errno_message(int error) {
    return std::error_code(error, std::generic_category()).message();
}

} // namespace

namespace detail {

// The file a package is downloaded to, removed when this goes away. It stays open and locked for
// its whole life, so that a later download can tell a file that a killed download left behind
// (no lock) from one still in use.
class PackageFile {
public:
    // `suffix` ends the file's name (the package manager knows a .deb by its name).
    static std::expected<PackageFile, Error> create(const fs::path& directory, const std::string& prefix,
                                                    std::string_view suffix = {}) {
        // mkostemps replaces the six X characters and keeps suffix.size() characters after them,
        // e.g. dir/vonu-update-XXXXXX.deb; pattern then holds the name actually created.
        std::string pattern = (directory / (prefix + "XXXXXX")).string() + std::string(suffix);
        const int fd = mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
        if (fd < 0) {
            return std::unexpected(Error{"cannot create a file for the download in " + directory.string() + ": " +
                                         errno_message(errno)});
        }
        // The lock is requested without waiting and lasts until the descriptor is closed in the
        // destructor.
        flock(fd, LOCK_EX | LOCK_NB);
        return PackageFile(fd, fs::path(pattern));
    }

    // Removes the files named `prefix` + six characters in `directory` that no download holds.
    static void remove_abandoned(const fs::path& directory, const std::string& prefix) {
        std::error_code error;
        // An iterator error ends the scan quietly; removal is best effort.
        for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
            const auto name = it->path().filename().string();
            // Only regular files named exactly the prefix plus six characters match, so names made
            // with a suffix are never touched here.
            if (name.size() != prefix.size() + 6 || !name.starts_with(prefix) || !it->is_regular_file(error) ||
                it->is_symlink(error)) {
                continue;
            }
            // O_NOFOLLOW stops a link swapped in after the checks from being opened.
            const int fd = open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            // Getting the lock means no live PackageFile holds this file, so it is removed;
            // because of LOCK_NB, a held lock makes flock fail at once and the file stays.
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                std::error_code ignored;
                fs::remove(it->path(), ignored);
            }
            close(fd);
        }
    }

    // The moved-from object keeps fd -1 and an empty path, so its destructor neither removes nor
    // closes anything.
    PackageFile(PackageFile&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1)), m_path(std::exchange(other.m_path, {})) {}
    PackageFile& operator=(PackageFile&&) = delete;
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;
    // The file is removed before its descriptor is closed, so the lock is held until the name is
    // gone and remove_abandoned never finds it unlocked.
    ~PackageFile() {
        if (!m_path.empty()) {
            std::error_code ignored;
            fs::remove(m_path, ignored);
        }
        if (m_fd >= 0) {
            close(m_fd);
        }
    }

    const fs::path& path() const { return m_path; }

    // write may store fewer bytes than asked for: the loop moves past what was written and retries
    // after EINTR; any other failure leaves errno for the caller.
    bool write_all(std::span<const std::uint8_t> bytes) const {
        while (!bytes.empty()) {
            const auto written = ::write(m_fd, bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            bytes = bytes.subspan(static_cast<std::size_t>(written));
        }
        return true;
    }

    // fsync failing with EINVAL means the file does not support syncing, and that counts as done.
    bool finish() const { return fsync(m_fd) == 0 || errno == EINVAL; }

private:
    PackageFile(int fd, fs::path path) : m_fd(fd), m_path(std::move(path)) {}

    int m_fd = -1;
    fs::path m_path;
};

} // namespace detail

namespace {

using detail::PackageFile;

// The download goes beside the install folder when an install may follow (the same file system
// as the staging folder, so nothing large is copied), else to the temporary directory.
std::expected<PackageFile, Error> create_package_file(const UpdaterEnv& env) {
    // check_install_folder serves only as a yes/no here: when the folder is this program's own,
    // the download goes into its parent directory.
    if (check_install_folder(env.install_dir, env.executable)) {
        // A trailing slash leaves an empty filename after normalising: /opt/app/ becomes /opt/app,
        // so the parent and name used below are /opt and app.
        auto folder = fs::absolute(env.install_dir).lexically_normal();
        if (!folder.has_filename()) {
            folder = folder.parent_path();
        }
        // A hidden prefix such as .app.download- ties leftovers to this folder, and unlocked
        // leftovers are cleared before the new file is made.
        const auto prefix = "." + folder.filename().string() + ".download-";
        PackageFile::remove_abandoned(folder.parent_path(), prefix);
        return PackageFile::create(folder.parent_path(), prefix);
    }
    std::error_code error;
    // When the system temporary directory cannot be found, /tmp is used.
    auto directory = fs::temp_directory_path(error);
    if (error) {
        directory = "/tmp";
    }
    // Only a deb package gets a .deb name, which apt-get needs in order to take the file.
    return PackageFile::create(directory, "vonu-update-", env.package_type == "deb" ? ".deb" : "");
}

struct VerificationKeys {
    minisign::PublicKey key;
    minisign::Signature signature;
};

std::expected<VerificationKeys, Error> load_keys(const detail::Context& context,
                                                 const std::string& signature) {
    // The key comes from the settings and the signature from the release entry; if either fails to
    // decode, verification ends with its message.
    auto key = minisign::PublicKey::from_base64(context.pubkey);
    if (!key) {
        return std::unexpected(Error{key.error().message});
    }
    auto parsed = minisign::Signature::from_base64(signature);
    if (!parsed) {
        return std::unexpected(Error{parsed.error().message});
    }
    return VerificationKeys{.key = std::move(*key), .signature = std::move(*parsed)};
}

// Downloads the package into `file`, calling `on_chunk` per received chunk.
std::expected<void, Error> download_to(const detail::Context& context, const std::string& url, const PackageFile& file,
                                       const ProgressCallback& on_chunk) {
    // The sink sets these so that, when http_get fails because the sink stopped it, the real cause
    // is reported instead of the transfer error.
    int write_error = 0;
    std::uint64_t received = 0;
    bool too_large = false;
    const detail::BodySink sink = [&](std::span<const std::uint8_t> chunk,
                                      std::optional<std::uint64_t> length) {
        received += chunk.size();
        // The limit applies both to bytes received so far and to a length the server announces, so
        // an oversized package can be refused before its body arrives.
        if (received > context.env.max_package_size || length.value_or(0) > context.env.max_package_size) {
            too_large = true;
            return false;
        }
        if (!file.write_all(chunk)) {
            // errno is saved at once, because later calls may overwrite it before the error is
            // reported.
            write_error = errno;
            return false;
        }
        if (on_chunk) {
            on_chunk(chunk.size(), length);
        }
        return true;
    };
    // The package URL may use http as well as https; the signature check after the download
    // decides whether the bytes are kept.
    const detail::HttpRequest request{
        .url = url, .accept = "application/octet-stream", .protocols = "http,https"};
    auto status = detail::http_get(request, context.http, sink);
    if (!status) {
        if (too_large) {
            return std::unexpected(Error{"the update package is larger than " +
                                         std::to_string(context.env.max_package_size) + " bytes"});
        }
        if (write_error != 0) {
            return std::unexpected(Error{"cannot store the download: " + errno_message(write_error)});
        }
        return std::unexpected(status.error());
    }
    // A non-2xx status fails even though its body may already be in the file.
    if (!is_success(*status)) {
        return std::unexpected(Error{"Download request failed with status: " + std::to_string(*status)});
    }
    // The data is synced to disk before it is verified or installed.
    if (!file.finish()) {
        return std::unexpected(Error{"cannot store the download: " + errno_message(errno)});
    }
    return {};
}

std::expected<std::string, Error> endpoint_template(const nlohmann::json& value) {
    if (!value.is_string()) {
        return std::unexpected(Error{"invalid updater endpoint: expected a string"});
    }
    const auto text = value.get<std::string>();
    auto parsed = url::parse(text);
    if (!parsed) {
        return std::unexpected(Error{"invalid updater endpoint `" + text + "`: " + parsed.error().message});
    }
    // Each template is checked when the updater is built, so a non-https endpoint makes build fail
    // rather than a later check.
    if (parsed->scheme() != "https") {
        return std::unexpected(Error{std::string(insecure_endpoint)});
    }
    return parsed->href();
}

// Installs a verified package the way this install's package type is installed, or says why
// nothing was installed.
std::expected<InstallOutcome, Error> install_by_type(const UpdaterEnv& env, const fs::path& package) {
    return install_verified_package(package, env.package_type, env.install_dir, env.executable,
                                    env.package_manager);
}

PlatformTarget platform_target(const UpdaterEnv& env) {
    return PlatformTarget{.os = env.target, .arch = env.arch, .package_type = env.package_type};
}

} // namespace

// The architecture is fixed at compile time where a known macro is defined; elsewhere uname is
// called once and its answer kept in a static.
std::string_view build_architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    // An architecture not named above: the kernel's name for the machine.
    static const std::string machine = [] {
        utsname names{};
        return ::uname(&names) == 0 ? std::string(names.machine) : std::string("unknown");
    }();
    return machine;
#endif
}

std::string_view user_agent() {
    // Adjacent string literals join, so VONU_UPDATER_VERSION must expand to a string literal.
    return "vonu-updater/" VONU_UPDATER_VERSION;
}

std::expected<Updater, Error> Updater::build(const nlohmann::json& updater_settings, UpdaterEnv env) {
    const nlohmann::json* endpoints = nullptr;
    if (updater_settings.is_object()) {
        if (const auto it = updater_settings.find("endpoints"); it != updater_settings.end()) {
            endpoints = &*it;
        }
    }
    // A missing, null or empty endpoints list counts as having no endpoints; any other non-list
    // value is a configuration error.
    if (endpoints == nullptr || endpoints->is_null() || (endpoints->is_array() && endpoints->empty())) {
        return std::unexpected(Error{std::string(no_endpoints)});
    }
    if (!endpoints->is_array()) {
        return std::unexpected(Error{"invalid updater configuration: `endpoints` must be a list"});
    }

    auto context = std::make_shared<detail::Context>();
    // The first invalid endpoint fails the whole build; no partial list is kept.
    for (const auto& value : *endpoints) {
        auto endpoint = endpoint_template(value);
        if (!endpoint) {
            return std::unexpected(endpoint.error());
        }
        context->endpoints.push_back(std::move(*endpoint));
    }

    // A missing key is the empty key: no package verifies against it.
    if (const auto it = updater_settings.find("pubkey"); it != updater_settings.end() && !it->is_null()) {
        if (!it->is_string()) {
            return std::unexpected(Error{"invalid updater configuration: `pubkey` must be a string"});
        }
        context->pubkey = it->get<std::string>();
    }

    // The current version must parse as semver, since check compares releases against it.
    auto current = semver::parse(env.current_version);
    if (!current) {
        return std::unexpected(
            Error{"invalid current version `" + env.current_version + "`: " + current.error().message});
    }
    context->current_version = std::move(*current);
    // An empty package type is treated as app.
    if (env.package_type.empty()) {
        env.package_type = "app";
    }
    // The HTTP options are copied out of env before env is moved into the context; swapping these
    // two steps would read moved-from fields.
    context->http = detail::HttpOptions{.user_agent = std::string(user_agent()),
                                        .ca_file = env.ca_file,
                                        .resolve = env.resolve,
                                        .abandon = env.abandon};
    context->env = std::move(env);
    return Updater(std::move(context));
}

std::expected<std::vector<std::string>, Error> Updater::manifest_urls() const {
    const auto& env = m_context->env;
    const PlaceholderValues values{.current_version = env.current_version,
                                   .target = env.target,
                                   .arch = env.arch,
                                   .bundle_type = env.package_type};
    std::vector<std::string> urls;
    for (const auto& endpoint : m_context->endpoints) {
        // Placeholders are filled on each call, so the result is parsed and the https rule checked
        // again, since the filled-in values could change the URL.
        auto parsed = url::parse(fill_placeholders(endpoint, values));
        if (!parsed) {
            return std::unexpected(
                Error{"invalid updater endpoint `" + endpoint + "`: " + parsed.error().message});
        }
        if (parsed->scheme() != "https") {
            return std::unexpected(Error{std::string(insecure_endpoint)});
        }
        urls.push_back(parsed->href());
    }
    return urls;
}

std::expected<std::optional<Update>, Error> Updater::check() const {
    auto urls = manifest_urls();
    if (!urls) {
        return std::unexpected(urls.error());
    }
    for (const auto& url : *urls) {
        std::string body;
        // An endless or oversized answer is dropped like an unreachable endpoint.
        const detail::BodySink sink = [&body](std::span<const std::uint8_t> chunk,
                                              std::optional<std::uint64_t> length) {
            // The body is capped at max_manifest_size, counting both bytes already gathered and
            // any announced length; returning false stops the transfer.
            if (body.size() + chunk.size() > max_manifest_size || length.value_or(0) > max_manifest_size) {
                return false;
            }
            body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return true;
        };
        const detail::HttpRequest request{.url = url, .accept = "application/json", .protocols = "https"};
        const auto status = detail::http_get(request, m_context->http, sink);
        // An endpoint that cannot be reached or answers with a failure status offers nothing; the
        // next one is asked.
        if (!status || (*status != 204 && !is_success(*status))) {
            continue;
        }
        auto release =
            read_answer(*status, body, m_context->current_version, platform_target(m_context->env));
        // Once an endpoint answers, its answer is final: a bad manifest is an error and no newer
        // release means no update, without asking later endpoints.
        if (!release) {
            return std::unexpected(release.error());
        }
        if (!*release) {
            return std::nullopt;
        }
        return Update(std::move(**release), m_context);
    }
    // When no endpoint answered usefully, the result is no update rather than an error.
    return std::nullopt;
}

Update::Update(Release release, std::shared_ptr<const detail::Context> context)
    : m_release(std::move(release)), m_context(std::move(context)) {}

const std::string& Update::current_version() const {
    return m_context->env.current_version;
}

const fs::path& DownloadedPackage::path() const {
    return m_file->path();
}

std::expected<void, Error> Update::verify(const fs::path& package) const {
    // Key and signature are decoded on every call, so verify can run any number of times on any
    // file.
    auto keys = load_keys(*m_context, m_release.entry.signature);
    if (!keys) {
        return std::unexpected(keys.error());
    }
    if (auto verified = minisign::verify_file(keys->key, keys->signature, package); !verified) {
        return std::unexpected(Error{verified.error().message});
    }
    return {};
}

std::expected<DownloadedPackage, Error> Update::download(const ProgressCallback& on_chunk,
                                                         const DownloadFinishedCallback& on_finished) const {
    auto file = create_package_file(m_context->env);
    if (!file) {
        return std::unexpected(file.error());
    }
    if (auto downloaded = download_to(*m_context, m_release.entry.url, *file, on_chunk); !downloaded) {
        return std::unexpected(downloaded.error());
    }
    if (on_finished) {
        // on_finished runs once the bytes are stored but before the signature check, so it does
        // not mean the package is valid.
        on_finished();
    }
    // On any failure here, file goes out of scope and its destructor removes the download.
    if (auto verified = verify(file->path()); !verified) {
        return std::unexpected(verified.error());
    }
    // Sharing the PackageFile lets copies of DownloadedPackage keep the file alive; it is removed
    // and unlocked when the last copy goes.
    return DownloadedPackage(std::make_shared<const PackageFile>(std::move(*file)));
}

std::expected<InstallOutcome, Error> Update::install(const DownloadedPackage& package) const {
    // Checked again: the file may have changed on disk since it was downloaded.
    if (auto verified = verify(package.path()); !verified) {
        return std::unexpected(verified.error());
    }
    return install_by_type(m_context->env, package.path());
}

std::expected<InstallOutcome, Error> Update::download_and_install(const ProgressCallback& on_chunk,
                                                                  const DownloadFinishedCallback& on_finished) const {
    auto package = download(on_chunk, on_finished);
    if (!package) {
        return std::unexpected(package.error());
    }
    // No second check is made here, since download has just verified the package; the file is
    // removed when package goes out of scope after the install.
    return install_by_type(m_context->env, package->path());
}

} // namespace vonu::updater

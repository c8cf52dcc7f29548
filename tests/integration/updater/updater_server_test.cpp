// The update facility against a local HTTPS server with its own certificate authority, and
// packages signed by the real minisign tool with keys made here.
#include "updater_test_support.hpp"
#include "vonu/updater/install_folder.hpp"
#include "vonu/updater/updater.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include <chrono>
#include <set>
#include <thread>

// Tests the update facility end to end against a Python HTTPS server run as a child process,
// trusting a certificate authority made here with openssl and checking packages signed with
// minisign keys made here. The suite fixture makes the certificates, a release and an other key
// pair, a package folder and the server once, in that order. Each test then writes a routes file
// for the server, builds an Updater from settings and an environment, checks, downloads or
// installs, and reads back the server's request log and the files. Every test starts from a fresh
// old install whose snapshot `expect_unchanged` compares against afterwards.
extern char** environ;

namespace vonu::updater {
namespace {

namespace t = vonu::updater::testing;
namespace fs = std::filesystem;
using nlohmann::json;

// The server certificate's common name and first subject name; `origin()` uses it unless told
// otherwise, and the expected `host` header is this name plus the port.
constexpr std::string_view host = "updates.localhost";
// A name that only the resolve option can reach.
constexpr std::string_view resolved_only_host = "updates.vonu.test";

// Throws with the program's path and its output on any nonzero exit; a throw during suite setup
// leaves `s_server` null, which every `SetUp` then reports.
void run_or_throw(const std::vector<std::string>& argv) {
    const auto result = t::run_command(argv);
    if (result.exit_status != 0) {
        throw std::runtime_error(argv[0] + " failed: " + result.output);
    }
}

// A certificate authority and a server certificate for the test host names, made with openssl.
void make_certificates(const fs::path& dir) {
    const std::string openssl = VONU_TEST_OPENSSL;
    // A self-signed authority with an unencrypted P-256 key, valid for two days and marked as a CA
    // that may sign certificates, so the server certificate below chains to it.
    run_or_throw({openssl,
                  "req",
                  "-x509",
                  "-newkey",
                  "ec",
                  "-pkeyopt",
                  "ec_paramgen_curve:P-256",
                  "-nodes",
                  "-keyout",
                  (dir / "ca.key").string(),
                  "-out",
                  (dir / "ca.pem").string(),
                  "-days",
                  "2",
                  "-subj",
                  "/CN=Vonu Updater Test CA",
                  "-addext",
                  "basicConstraints=critical,CA:TRUE",
                  "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign"});
    // The server's own unencrypted key and a signing request with `host` as its common name.
    run_or_throw({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                  (dir / "server.key").string(), "-out", (dir / "server.csr").string(), "-subj",
                  "/CN=" + std::string(host)});
    // Marks the certificate as a non-CA server certificate and lists both test names, so the
    // handshake succeeds for `host` and for `resolved_only_host` alike.
    t::write_text(dir / "server.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                                      "subjectAltName=DNS:" +
                                          std::string(host) + ",DNS:" + std::string(resolved_only_host) +
                                          "\n");
    // The authority signs the request into server.pem; -CAcreateserial writes a serial file beside
    // the authority, as openssl needs one to number the certificate.
    run_or_throw({openssl, "x509", "-req", "-in", (dir / "server.csr").string(), "-CA",
                  (dir / "ca.pem").string(), "-CAkey", (dir / "ca.key").string(), "-CAcreateserial", "-out",
                  (dir / "server.pem").string(), "-days", "2", "-extfile", (dir / "server.ext").string()});
}

// Runs the test server script as a child and owns its process id. Tests reach the server only
// through files in the suite folder: the routes it is given, the log it writes of each request,
// and the file where it writes its port.
class UpdateServer {
public:
    // The routes file holds an empty JSON object before the child starts, so a routes file is in
    // place from the start.
    UpdateServer(const fs::path& dir) : m_routes(dir / "routes.json"), m_log(dir / "requests.log") {
        const auto port_file = dir / "port";
        t::write_text(m_routes, "{}");
        const std::vector<std::string> argv = {VONU_TEST_PYTHON, VONU_TEST_SERVER_SCRIPT,
                                               "--cert",         (dir / "server.pem").string(),
                                               "--key",          (dir / "server.key").string(),
                                               "--routes",       m_routes.string(),
                                               "--log",          m_log.string(),
                                               "--port-file",    port_file.string()};
        std::vector<char*> args;
        for (const auto& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        // posix_spawn wants a null-terminated argument array; the pointers point into `argv`,
        // which outlives the call.
        args.push_back(nullptr);
        // posix_spawn runs `args[0]` as a path, without a PATH search, and passes this process's
        // environment on.
        if (posix_spawn(&m_pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            throw std::runtime_error("cannot start the update server");
        }
        // Polls every 20 ms for at most 30 s until the port file exists. A child that already
        // ended is reaped here, and `m_pid` is set to 0 so the destructor does not signal or wait
        // on it again.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(port_file)) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = 0;
                throw std::runtime_error("the update server ended before it listened");
            }
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("the update server did not start in time");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The port file holds the listening port as text; `std::stoi` throws if it is not a
        // number.
        m_port = std::stoi(t::read_text(port_file));
    }

    // Sends SIGTERM and then waits without a time limit, so the child is gone before the suite
    // teardown deletes the folder it writes into.
    ~UpdateServer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }

    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    int port() const { return m_port; }
    std::string origin(std::string_view name = host) const {
        return "https://" + std::string(name) + ":" + std::to_string(m_port);
    }

    // Also empties the request log, so `requests()` afterwards holds only the requests made since
    // this call; every request count in the tests depends on that.
    void set_routes(const json& routes) {
        t::write_text(m_routes, routes.dump());
        t::write_text(m_log, "");
    }

    // One JSON object per log line. The last line needs no newline: `end` is npos and `substr`
    // takes the rest, so "a\nb" gives two entries, a trailing newline adds none, and an empty log
    // gives none.
    std::vector<json> requests() const {
        std::vector<json> entries;
        const auto text = t::read_text(m_log);
        std::size_t start = 0;
        while (start < text.size()) {
            const auto end = text.find('\n', start);
            entries.push_back(json::parse(text.substr(start, end - start)));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return entries;
    }

private:
    fs::path m_routes;
    fs::path m_log;
    pid_t m_pid = 0;
    int m_port = 0;
};

// The log holds headers as [name, value] pairs; names are lowercased so the expected maps need not
// match the client's spelling, and a repeated name keeps its last value.
std::map<std::string, std::string> headers_of(const json& request) {
    std::map<std::string, std::string> headers;
    for (const auto& pair : request["headers"]) {
        std::string name = pair[0];
        for (auto& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        headers[name] = pair[1];
    }
    return headers;
}

// The new version's package contents: a top folder Vonu with an executable bin/vonu of mode 0755,
// VERSION 0.0.2, and 200000 bytes of padding.
std::vector<t::ArchiveEntry> bundle_0_0_2() {
    return {t::dir_entry("Vonu"), t::dir_entry("Vonu/bin"),
            t::file_entry("Vonu/bin/vonu", "#!/bin/sh\necho 0.0.2\n", 0755),
            t::file_entry("Vonu/VERSION", "0.0.2"), t::file_entry("Vonu/padding", std::string(200000, 'p'))};
}

// Suite-wide state sits in the static pointers below; each test has its own temporary root with
// the install in its "app" folder.
class UpdaterServer : public ::testing::Test {
protected:
    // The server comes last because it is started with server.pem and server.key; if any step
    // throws, the later pointers stay null.
    static void SetUpTestSuite() {
        s_dir = new t::TempDir();
        make_certificates(s_dir->path());
        s_release_keys = new t::MinisignKeys(t::make_minisign_keys(s_dir->path(), "release"));
        s_other_keys = new t::MinisignKeys(t::make_minisign_keys(s_dir->path(), "other"));
        fs::create_directories(s_dir->path() / "pkg");
        s_server = new UpdateServer(s_dir->path());
    }

    // The server is deleted first, so its child has ended before the folder it reads and writes is
    // removed.
    static void TearDownTestSuite() {
        delete s_server;
        delete s_other_keys;
        delete s_release_keys;
        delete s_dir;
    }

    // Stops the test at once when suite setup failed; otherwise lays down the old install and
    // records the root's snapshot for `expect_unchanged`.
    void SetUp() override {
        ASSERT_NE(s_server, nullptr) << "the certificates, keys or server could not be made";
        install_old();
        m_before = t::snapshot(m_root.path());
    }

    // The old version as an install of its own.
    void install_old() const {
        // Removing the folder first lets this also undo an installed update between rounds. The
        // marker is what makes the folder count as an install of its own, as
        // InstallsOnlyIntoAnInstallFolderOfItsOwn shows.
        fs::remove_all(m_install);
        fs::create_directories(m_install / "bin");
        t::write_text(m_install / "VERSION", "0.0.1");
        t::write_text(m_install / "bin" / "vonu", "old");
        ASSERT_TRUE(write_install_marker(m_install));
    }

    // The placeholders are filled from the environment: with `env()` the server sees
    // "?target=linux&arch=x86_64&current_version=0.0.1".
    static std::string manifest_endpoint() {
        return s_server->origin() +
               "/desktop/manifest.json?target={{target}}&arch={{arch}}&current_version={{current_version}}";
    }

    // The running version 0.0.1 for linux x86_64, trusting the test authority through `ca_file`.
    // With an empty package type the bundle type is filled as "app", as the endpoint test expects.
    UpdaterEnv env() const {
        return UpdaterEnv{.current_version = "0.0.1",
                          .target = "linux",
                          .arch = "x86_64",
                          .package_type = "",
                          .install_dir = m_install,
                          .executable = "bin/vonu",
                          .ca_file = s_dir->path() / "ca.pem",
                          .resolve = {}};
    }

    // Updater settings with the one manifest endpoint and the given base64 public key.
    static json settings(const std::string& pubkey) {
        return json{{"endpoints", {manifest_endpoint()}},
                    {"pubkey", pubkey},
                    {"windows", {{"installMode", "passive"}}}};
    }

    // A build error becomes an exception carrying its message, so it shows in the failing test.
    Updater make_updater(const std::string& pubkey) const {
        auto updater = Updater::build(settings(pubkey), env());
        if (!updater) {
            throw std::runtime_error(updater.error().message);
        }
        return std::move(*updater);
    }

    // Writes a package for the server and returns its address.
    static std::string publish(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        t::write_bytes(s_dir->path() / "pkg" / name, bytes);
        return s_server->origin() + "/pkg/" + name;
    }

    // Signs the published file with the trusted comment "timestamp:1700000000\tfile:<name>";
    // `legacy` picks the legacy signature over the prehashed one. The result is the signature
    // file's text, which the manifest takes in base64.
    static std::string sign(const std::string& name, const t::MinisignKeys& keys, bool legacy = false) {
        return t::minisign_sign(keys, s_dir->path() / "pkg" / name, "timestamp:1700000000\tfile:" + name,
                                legacy);
    }

    // With `content_length` false the route asks the server to leave out the length, which
    // UnannouncedLengthReachesTheCallbackAsNone relies on.
    static json package_route(const std::string& name, bool content_length = true) {
        return {{"file", (s_dir->path() / "pkg" / name).string()}, {"content_length", content_length}};
    }

    // The manifest body offers `version` for the one platform linux-x86_64 with the given package
    // address and signature.
    static json manifest_route(const std::string& version, const std::string& url,
                               const std::string& signature) {
        const json manifest = {{"version", version},
                               {"notes", "Fixes"},
                               {"pub_date", "2024-05-01T12:00:00Z"},
                               {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
        return {{"body", manifest.dump()}};
    }

    // Besides the snapshot, the root must still hold only "app", so no temporary or backup folder
    // may be left beside the install.
    void expect_unchanged() {
        EXPECT_EQ(t::snapshot(m_root.path()), m_before);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_root.path())) {
            names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"app"});
    }

    // Builds a new Updater on each call, so no state carries between cases.
    std::expected<std::optional<Update>, Error> check(const std::string& pubkey) const {
        return make_updater(pubkey).check();
    }

    // Created with new in `SetUpTestSuite` and deleted in `TearDownTestSuite`; null until their
    // step succeeds.
    static inline t::TempDir* s_dir = nullptr;
    static inline t::MinisignKeys* s_release_keys = nullptr;
    static inline t::MinisignKeys* s_other_keys = nullptr;
    static inline UpdateServer* s_server = nullptr;

    t::TempDir m_root;
    // Initialised from `m_root`, so it must stay declared after `m_root`.
    fs::path m_install = m_root.path() / "app";
    std::map<std::string, std::string> m_before;
};

// Each case expects exactly one GET to the filled-in target carrying only these three headers, and
// a 204 answer meaning no update.
TEST_F(UpdaterServer, ManifestRequestCarriesOnlyAcceptAndUserAgent) {
    struct Case {
        std::string endpoint;
        UpdaterEnv env;
        std::string route;
        std::string target;
    };
    auto darwin = env();
    darwin.target = "darwin";
    // Unless told otherwise, the architecture is the one this program was built for: on this
    // machine, the one the kernel reports (arm64 is how some systems spell aarch64).
    auto built_for = env();
    // A default environment's arch, compared against uname's machine name with arm64 read as
    // aarch64.
    built_for.arch = UpdaterEnv{}.arch;
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    const std::string machine = names.machine == std::string("arm64") ? "aarch64" : names.machine;
    // The fourth case shows percent-encoded braces are filled too, a placeholder used twice is
    // filled both times, and the bundle type is "app".
    const std::vector<Case> cases = {
        {manifest_endpoint(), env(), "/desktop/manifest.json",
         "/desktop/manifest.json?target=linux&arch=x86_64&current_version=0.0.1"},
        {manifest_endpoint(), darwin, "/desktop/manifest.json",
         "/desktop/manifest.json?target=darwin&arch=x86_64&current_version=0.0.1"},
        {manifest_endpoint(), built_for, "/desktop/manifest.json",
         "/desktop/manifest.json?target=linux&arch=" + machine + "&current_version=0.0.1"},
        {s_server->origin() + "/d/%7B%7Btarget%7D%7D/{{arch}}/"
                              "m.json?v={{current_version}}&b=%7B%7Bbundle_type%7D%7D&w={{current_version}}",
         env(), "/d/linux/x86_64/m.json", "/d/linux/x86_64/m.json?v=0.0.1&b=app&w=0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        s_server->set_routes({{c.route, {{"status", 204}}}});
        // An empty public key still builds, since a 204 answer leaves no package to verify.
        const auto updater = Updater::build(json{{"endpoints", {c.endpoint}}, {"pubkey", ""}}, c.env);
        ASSERT_TRUE(updater.has_value()) << updater.error().message;
        const auto result = updater->check();
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_FALSE(result->has_value());

        const auto requests = s_server->requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0]["method"], "GET");
        EXPECT_EQ(requests[0]["target"], c.target);
        EXPECT_EQ(headers_of(requests[0]),
                  (std::map<std::string, std::string>{
                      {"accept", "application/json"},
                      {"host", std::string(host) + ":" + std::to_string(s_server->port())},
                      {"user-agent", std::string(user_agent())}}));
    }
}

TEST_F(UpdaterServer, ValidPackageInstalls) {
    // Each round installs the update and then restores the old version, so both signature kinds
    // start from the same tree.
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
        const auto package = t::make_tar_gz(bundle_0_0_2());
        const auto url = publish("good.tar.gz", package);
        const auto signature = sign("good.tar.gz", *s_release_keys, legacy);
        s_server->set_routes({{"/desktop/manifest.json", manifest_route("v0.0.2", url, t::base64(signature))},
                              {"/pkg/good.tar.gz", package_route("good.tar.gz")}});

        // The manifest says "v0.0.2" but the offer reports "0.0.2": the leading v is dropped.
        const auto update = check(s_release_keys->public_key_base64);
        ASSERT_TRUE(update.has_value()) << update.error().message;
        ASSERT_TRUE(update->has_value());
        const auto& offered = **update;
        EXPECT_EQ(offered.version(), "0.0.2");
        EXPECT_EQ(offered.current_version(), "0.0.1");
        EXPECT_EQ(offered.notes(), "Fixes");
        EXPECT_EQ(offered.pub_date(), "2024-05-01T12:00:00Z");
        EXPECT_EQ(offered.download_url(), url);
        EXPECT_EQ(offered.platform_key(), "linux-x86_64");

        // `finished` must still be 0 on every chunk, so the finish callback runs once and only
        // after the last chunk.
        std::size_t received = 0;
        std::size_t chunks = 0;
        std::set<std::optional<std::uint64_t>> lengths;
        int finished = 0;
        const auto installed = offered.download_and_install(
            [&](std::size_t chunk, std::optional<std::uint64_t> length) {
                received += chunk;
                ++chunks;
                lengths.insert(length);
                EXPECT_EQ(finished, 0);
            },
            [&] { ++finished; });
        ASSERT_TRUE(installed.has_value()) << installed.error().message;
        EXPECT_TRUE(installed->installed) << installed->not_installed_reason;

        EXPECT_EQ(received, package.size());
        EXPECT_GE(chunks, 1U);
        // With the length announced, every chunk call carries the full package size.
        EXPECT_EQ(lengths, (std::set<std::optional<std::uint64_t>>{package.size()}));
        EXPECT_EQ(finished, 1);
        EXPECT_EQ(t::read_text(m_install / "VERSION"), "0.0.2");
        EXPECT_EQ(t::read_text(m_install / "bin" / "vonu"), "#!/bin/sh\necho 0.0.2\n");
        EXPECT_EQ(fs::status(m_install / "bin" / "vonu").permissions() & fs::perms::owner_exec,
                  fs::perms::owner_exec);

        const auto requests = s_server->requests();
        // Exactly the manifest and then the package; the package request asks for
        // application/octet-stream.
        ASSERT_EQ(requests.size(), 2U);
        EXPECT_EQ(requests[1]["target"], "/pkg/good.tar.gz");
        EXPECT_EQ(headers_of(requests[1])["accept"], "application/octet-stream");

        // Back to the old version for the next round.
        install_old();
        expect_unchanged();
    }
}

// The downloaded bytes are verified again at install: flipping bit 0x20 of the middle byte is
// refused and changes nothing, and the untouched bytes then install.
TEST_F(UpdaterServer, DownloadThenInstallVerifiesBothTimes) {
    const auto package = t::make_tar_gz(bundle_0_0_2());
    const auto url = publish("split.tar.gz", package);
    const auto signature = t::base64(sign("split.tar.gz", *s_release_keys));
    s_server->set_routes({{"/desktop/manifest.json", manifest_route("0.0.2", url, signature)},
                          {"/pkg/split.tar.gz", package_route("split.tar.gz")}});
    const auto update = check(s_release_keys->public_key_base64);
    ASSERT_TRUE(update.has_value() && update->has_value());

    const auto bytes = (*update)->download();
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
    EXPECT_EQ(*bytes, package);

    auto tampered = *bytes;
    tampered[tampered.size() / 2] ^= 0x20;
    const auto refused = (*update)->install(tampered);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "the signature does not match the data");
    expect_unchanged();

    const auto installed = (*update)->install(*bytes);
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_TRUE(installed->installed) << installed->not_installed_reason;
    EXPECT_EQ(t::read_text(m_install / "VERSION"), "0.0.2");
}

// Each case downloads (two requests) and is refused at install with a message starting as
// expected, leaving the tree unchanged.
TEST_F(UpdaterServer, BadSignaturesInstallNothing) {
    const auto package = t::make_tar_gz(bundle_0_0_2());
    publish("signed.tar.gz", package);
    const auto good = sign("signed.tar.gz", *s_release_keys);
    const auto by_other_key = sign("signed.tar.gz", *s_other_keys);
    // The served bytes differ from the signed ones in one byte.
    auto flipped = package;
    flipped[flipped.size() - 40] ^= 0x01;
    publish("flipped.tar.gz", flipped);
    std::string edited_comment = good;
    const auto comment_at = edited_comment.find("timestamp:1700000000");
    // "timestamp:1700000000" is 20 characters, so only the trusted comment changes while the
    // signature lines stay as signed.
    edited_comment.replace(comment_at, 20, "timestamp:1800000000");

    struct Case {
        std::string name;
        std::string package;
        std::string signature;
        std::string pubkey;
        std::string message;
    };
    const std::string key = s_release_keys->public_key_base64;
    // In "signature_plain_text" the signature file's text is put in the manifest without base64,
    // so decoding fails.
    const std::vector<Case> cases = {
        {"flipped_byte", "flipped.tar.gz", t::base64(good), key, "the signature does not match the data"},
        {"another_key", "signed.tar.gz", t::base64(by_other_key), key,
         "the signature was made with another key"},
        {"configured_another_key", "signed.tar.gz", t::base64(good), s_other_keys->public_key_base64,
         "the signature was made with another key"},
        {"edited_trusted_comment", "signed.tar.gz", t::base64(edited_comment), key,
         "the signature of the trusted comment does not match"},
        {"signature_bad_base64", "signed.tar.gz", "not*base64", key,
         "invalid signature: the value is not valid base64"},
        {"signature_plain_text", "signed.tar.gz", good, key,
         "invalid signature: the value is not valid base64"},
        {"empty_configured_key", "signed.tar.gz", t::base64(good), "",
         "invalid public key: the configured value is empty"},
        {"configured_key_bad_base64", "signed.tar.gz", t::base64(good), "%%%",
         "invalid public key: the configured value is not valid base64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s_server->set_routes(
            {{"/desktop/manifest.json",
              manifest_route("0.0.2", s_server->origin() + "/pkg/" + c.package, c.signature)},
             {"/pkg/" + c.package, package_route(c.package)}});
        const auto update = check(c.pubkey);
        ASSERT_TRUE(update.has_value()) << update.error().message;
        ASSERT_TRUE(update->has_value());
        const auto installed = (*update)->download_and_install();
        ASSERT_FALSE(installed.has_value());
        EXPECT_TRUE(installed.error().message.starts_with(c.message)) << installed.error().message;
        EXPECT_EQ(s_server->requests().size(), 2U);
        expect_unchanged();
    }
}

// Versions equal to, a pre-release of or older than 0.0.1, and answers 204, 404 and 500, all give
// no update without an error; the 404's body naming 1.0.0 is not taken as a manifest. Only the
// manifest is requested.
TEST_F(UpdaterServer, NoNewerVersionRequestsOnlyTheManifest) {
    const auto package_url = s_server->origin() + "/pkg/never.tar.gz";
    const std::vector<std::pair<std::string, json>> cases = {
        {"equal", manifest_route("0.0.1", package_url, "c2ln")},
        {"equal_with_v", manifest_route("v0.0.1", package_url, "c2ln")},
        {"pre_release_of_the_running_version", manifest_route("0.0.1-beta.2", package_url, "c2ln")},
        {"older", manifest_route("0.0.0", package_url, "c2ln")},
        {"no_content", {{"status", 204}}},
        {"not_found", {{"status", 404}, {"body", "{\"version\": \"1.0.0\"}"}}},
        {"server_error", {{"status", 500}}},
    };
    for (const auto& [name, route] : cases) {
        SCOPED_TRACE(name);
        s_server->set_routes({{"/desktop/manifest.json", route}, {"/pkg/never.tar.gz", {{"body", "x"}}}});
        const auto update = check(s_release_keys->public_key_base64);
        ASSERT_TRUE(update.has_value()) << update.error().message;
        EXPECT_FALSE(update->has_value());
        const auto requests = s_server->requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0]["target"],
                  "/desktop/manifest.json?target=linux&arch=x86_64&current_version=0.0.1");
    }
    expect_unchanged();
}

// A manifest that lists no platform for this machine is an error, not "no update"; the message
// names both keys looked up, with and without "-app".
TEST_F(UpdaterServer, ManifestErrorsReachTheCaller) {
    const json manifest = {
        {"version", "0.0.2"},
        {"platforms", {{"linux-aarch64", {{"url", s_server->origin() + "/pkg/x"}, {"signature", "c2ln"}}}}}};
    s_server->set_routes({{"/desktop/manifest.json", {{"body", manifest.dump()}}}});
    const auto update = check(s_release_keys->public_key_base64);
    ASSERT_FALSE(update.has_value());
    EXPECT_EQ(update.error().message, "None of the fallback platforms `linux-x86_64-app/linux-x86_64` were "
                                      "found in the response `platforms` object");
    EXPECT_EQ(s_server->requests().size(), 1U);
}

// A package answer of 404 or 500 fails with its status before any chunk reaches the progress
// callback.
TEST_F(UpdaterServer, FailedDownloadInstallsNothing) {
    for (const int status : {404, 500}) {
        SCOPED_TRACE(status);
        s_server->set_routes({{"/desktop/manifest.json",
                               manifest_route("0.0.2", s_server->origin() + "/pkg/gone.tar.gz", "c2ln")},
                              {"/pkg/gone.tar.gz", {{"status", status}, {"body", "gone"}}}});
        const auto update = check(s_release_keys->public_key_base64);
        ASSERT_TRUE(update.has_value() && update->has_value());
        int chunks = 0;
        const auto installed =
            (*update)->download_and_install([&](std::size_t, std::optional<std::uint64_t>) { ++chunks; });
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error().message,
                  "Download request failed with status: " + std::to_string(status));
        EXPECT_EQ(chunks, 0);
        expect_unchanged();
    }
}

// Each bad entry is added to an otherwise good bundle that is correctly signed, so only the
// archive check can refuse it; the whole package is refused and nothing is written.
TEST_F(UpdaterServer, UnsafeArchivesAreRefusedWhole) {
    const std::vector<std::pair<std::string, t::ArchiveEntry>> cases = {
        {"dot_dot", t::file_entry("Vonu/../escaped", "x")},
        {"absolute_path", t::file_entry((m_root.path() / "escaped").string(), "x")},
        {"symlink_out", t::symlink_entry("Vonu/escaped", "../..")},
        {"hardlink_out", t::hardlink_entry("Vonu/escaped", "/etc/hostname")},
    };
    for (const auto& [name, bad] : cases) {
        SCOPED_TRACE(name);
        auto entries = bundle_0_0_2();
        entries.push_back(bad);
        const auto file = name + ".tar.gz";
        const auto url = publish(file, t::make_tar_gz(entries));
        s_server->set_routes(
            {{"/desktop/manifest.json", manifest_route("0.0.2", url, t::base64(sign(file, *s_release_keys)))},
             {"/pkg/" + file, package_route(file)}});
        const auto update = check(s_release_keys->public_key_base64);
        ASSERT_TRUE(update.has_value() && update->has_value());
        const auto installed = (*update)->download_and_install();
        ASSERT_FALSE(installed.has_value());
        EXPECT_TRUE(installed.error().message.starts_with("the update package was refused: entry \""))
            << installed.error().message;
        expect_unchanged();
    }
}

// Without a Content-Length the package still installs, and every chunk reports its length as none.
TEST_F(UpdaterServer, UnannouncedLengthReachesTheCallbackAsNone) {
    const auto package = t::make_tar_gz(bundle_0_0_2());
    const auto url = publish("unsized.tar.gz", package);
    s_server->set_routes({{"/desktop/manifest.json",
                           manifest_route("0.0.2", url, t::base64(sign("unsized.tar.gz", *s_release_keys)))},
                          {"/pkg/unsized.tar.gz", package_route("unsized.tar.gz", false)}});
    const auto update = check(s_release_keys->public_key_base64);
    ASSERT_TRUE(update.has_value() && update->has_value());
    std::size_t received = 0;
    std::set<std::optional<std::uint64_t>> lengths;
    const auto installed =
        (*update)->download_and_install([&](std::size_t chunk, std::optional<std::uint64_t> length) {
            received += chunk;
            lengths.insert(length);
        });
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_TRUE(installed->installed) << installed->not_installed_reason;
    EXPECT_EQ(received, package.size());
    EXPECT_EQ(lengths, (std::set<std::optional<std::uint64_t>>{std::nullopt}));
}

// Run from a folder that is not an install of its own (the downloads folder, a build folder), a
// signed update downloads and verifies but installs nothing, and says why; run from an install of
// its own beside the user's files, it replaces only that folder. The user's files survive both.
TEST_F(UpdaterServer, InstallsOnlyIntoAnInstallFolderOfItsOwn) {
    const auto package = t::make_tar_gz(bundle_0_0_2());
    const auto url = publish("layout.tar.gz", package);
    const auto signature = t::base64(sign("layout.tar.gz", *s_release_keys));

    struct Case {
        std::string name;
        // The program's folder below the test's root, and its file inside that folder.
        fs::path folder;
        fs::path executable;
        bool with_marker;
        // Empty when the update is to be installed.
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"run_from_the_downloads_folder", "Downloads", "vonu-desktop", false,
         "it holds no install marker (.vonu-install)"},
        {"development_build", "src/vonu/build", "vonu-desktop", false, "it holds no install marker (.vonu-install)"},
        {"install_of_its_own_beside_user_files", "Downloads/Vonu", "bin/vonu", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root per case, apart from the fixture's; snapshot keys are paths relative to it,
        // such as "Downloads/thesis.docx".
        const t::TempDir root;
        const auto downloads = root / "Downloads";
        fs::create_directories(downloads / "photos");
        t::write_text(downloads / "photos" / "cat.png", "a cat");
        t::write_text(downloads / "thesis.docx", "four years of work");
        const auto folder = root / c.folder;
        fs::create_directories(folder / c.executable.parent_path());
        t::write_text(folder / c.executable, "old program");
        if (c.with_marker) {
            ASSERT_TRUE(write_install_marker(folder));
        }
        auto before = t::snapshot(root.path());

        s_server->set_routes({{"/desktop/manifest.json", manifest_route("0.0.2", url, signature)},
                              {"/pkg/layout.tar.gz", package_route("layout.tar.gz")}});
        auto layout = env();
        layout.install_dir = folder;
        layout.executable = c.executable;
        const auto updater = Updater::build(settings(s_release_keys->public_key_base64), layout);
        ASSERT_TRUE(updater.has_value()) << updater.error().message;
        const auto update = updater->check();
        ASSERT_TRUE(update.has_value() && update->has_value());
        const auto outcome = (*update)->download_and_install();
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        // Downloaded and verified in every case.
        EXPECT_EQ(s_server->requests().size(), 2U);

        auto after = t::snapshot(root.path());
        EXPECT_EQ(after["Downloads/thesis.docx"], before["Downloads/thesis.docx"]);
        EXPECT_EQ(after["Downloads/photos/cat.png"], before["Downloads/photos/cat.png"]);
        if (c.reason.empty()) {
            EXPECT_TRUE(outcome->installed) << outcome->not_installed_reason;
            EXPECT_EQ(t::read_text(folder / "VERSION"), "0.0.2");
            // Only the program's folder changed.
            std::erase_if(after, [](const auto& entry) { return entry.first.starts_with("Downloads/Vonu"); });
            auto unchanged = before;
            std::erase_if(unchanged, [](const auto& entry) { return entry.first.starts_with("Downloads/Vonu"); });
            EXPECT_EQ(after, unchanged);
        } else {
            EXPECT_FALSE(outcome->installed);
            // The reason names the folder, then what it lacks.
            EXPECT_EQ(outcome->not_installed_reason,
                      folder.string() + " is not an install folder of this program's own: " + c.reason);
            EXPECT_EQ(after, before);
        }
    }
}

// Without `ca_file` the test authority is not trusted: the handshake fails, the check ends with no
// update rather than an error, and the server logs nothing.
TEST_F(UpdaterServer, TestAuthorityIsTrustedOnlyThroughTheOption) {
    s_server->set_routes(
        {{"/desktop/manifest.json", manifest_route("0.0.2", s_server->origin() + "/pkg/x", "c2ln")}});
    auto without_ca = env();
    without_ca.ca_file.reset();
    const auto updater = Updater::build(settings(s_release_keys->public_key_base64), without_ca);
    ASSERT_TRUE(updater.has_value());
    const auto update = updater->check();
    // The endpoint could not be reached: no update, and no request got through the handshake.
    ASSERT_TRUE(update.has_value()) << update.error().message;
    EXPECT_FALSE(update->has_value());
    EXPECT_TRUE(s_server->requests().empty());
}

TEST_F(UpdaterServer, ResolveOptionReachesOtherNames) {
    s_server->set_routes({{"/desktop/manifest.json", {{"status", 204}}}});
    auto resolving = env();
    resolving.resolve = {std::string(resolved_only_host) + ":" + std::to_string(s_server->port()) +
                         ":127.0.0.1"};
    const auto updater = Updater::build(
        json{{"endpoints", {s_server->origin(resolved_only_host) + "/desktop/manifest.json"}}}, resolving);
    ASSERT_TRUE(updater.has_value());
    const auto update = updater->check();
    ASSERT_TRUE(update.has_value()) << update.error().message;
    ASSERT_EQ(s_server->requests().size(), 1U);
    EXPECT_EQ(headers_of(s_server->requests()[0])["host"],
              std::string(resolved_only_host) + ":" + std::to_string(s_server->port()));
}

// Each configuration fails at `Updater::build` with its message: an empty or missing endpoint
// list, or a plain http endpoint. No request reaches the server.
TEST_F(UpdaterServer, RefusedConfigurationsMakeNoRequest) {
    s_server->set_routes({{"/desktop/manifest.json", {{"status", 204}}}});
    const std::vector<std::pair<json, std::string>> cases = {
        {json{{"endpoints", json::array()}, {"pubkey", ""}}, "Updater does not have any endpoints set."},
        {json{{"pubkey", ""}}, "Updater does not have any endpoints set."},
        {json{{"endpoints",
               {"http://" + std::string(host) + ":" + std::to_string(s_server->port()) +
                "/desktop/manifest.json"}}},
         "The configured updater endpoint must use a secure protocol like `https`."},
    };
    for (const auto& [config, message] : cases) {
        const auto updater = Updater::build(config, env());
        ASSERT_FALSE(updater.has_value());
        EXPECT_EQ(updater.error().message, message);
    }
    EXPECT_TRUE(s_server->requests().empty());
}

} // namespace
} // namespace vonu::updater

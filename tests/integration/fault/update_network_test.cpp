// The update facility against a server that misbehaves: garbage, answers without end, stalls and
// redirects to plain HTTP. Nothing may be installed, memory stays bounded, and a program that
// ends is never held up by the server.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "fault_support.hpp"
#include "updater_test_support.hpp"
#include "vonu/updater/updater.hpp"

namespace {

namespace t = vonu::updater::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vonu::updater::Updater;
using vonu::updater::UpdaterEnv;

// Name the suite's certificates are made for; origin() reaches the TLS server by it, so the
// certificate check passes against ca.pem in s_dir.
constexpr const char* host = "updates.localhost";

// Directory, release keys and both fault servers are statics made once per suite. Each test gets
// its own root with an install dir, its own TMPDIR and a fresh abandon flag, and starts with both
// servers holding no routes.
class FaultUpdateNetwork : public ::testing::Test {
protected:
    // Certificates are written into s_dir before either server is created over that directory. The
    // release key pair lives there too, and the servers stay up for every test in the suite.
    static void SetUpTestSuite() {
        s_dir = new t::TempDir();
        fault::make_certificates(s_dir->path(), host);
        s_keys = new t::MinisignKeys(t::make_minisign_keys(s_dir->path(), "release"));
        s_tls = new fault::FaultServer(s_dir->path(), "tls", true);
        s_plain = new fault::FaultServer(s_dir->path(), "plain", false);
    }
    // Deleted in reverse order of creation, so the servers go before the directory they were
    // given.
    static void TearDownTestSuite() {
        delete s_plain;
        delete s_tls;
        delete s_keys;
        delete s_dir;
    }

    // The snapshot is taken before tmp exists, which is why expect_nothing_changed removes tmp
    // again before comparing.
    void SetUp() override {
        fs::create_directories(m_install / "bin");
        t::write_text(m_install / "VERSION", "0.0.1");
        m_before = t::snapshot(m_root.path());
        // Downloads go to the temporary directory: this test's own, to see what stays there.
        m_old_tmpdir = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "";
        fs::create_directories(m_root.path() / "tmp");
        setenv("TMPDIR", (m_root.path() / "tmp").c_str(), 1);
        // Routes are cleared for every test; the per-case loops below expect requests() to count
        // only what arrived since the latest set_routes call.
        s_tls->set_routes(json::object());
        s_plain->set_routes(json::object());
    }
    void TearDown() override {
        if (m_old_tmpdir.empty()) {
            unsetenv("TMPDIR");
        } else {
            setenv("TMPDIR", m_old_tmpdir.c_str(), 1);
        }
    }

    static std::string origin() {
        return "https://" + std::string(host) + ":" + std::to_string(s_tls->port());
    }

    // Each call builds a fresh Updater for version 0.0.1 on linux x86_64. It trusts the suite's
    // ca.pem and shares m_abandon, so a test can flip the flag while a check runs. A build error
    // throws, failing the test rather than going on without an updater.
    Updater updater(std::uint64_t max_package = vonu::updater::default_max_package_size) const {
        UpdaterEnv env{.current_version = "0.0.1", .target = "linux", .arch = "x86_64", .package_type = ""};
        env.install_dir = m_install;
        env.max_package_size = max_package;
        env.abandon = m_abandon;
        env.ca_file = s_dir->path() / "ca.pem";
        auto built =
            Updater::build(json{{"endpoints", {origin() + "/desktop/manifest.json?v={{current_version}}"}},
                                {"pubkey", s_keys->public_key_base64}},
                           env);
        if (!built) {
            throw std::runtime_error(built.error().message);
        }
        return *built;
    }

    // A manifest route whose body is JSON text offering 0.0.2 for linux-x86_64, the only target
    // and arch updater() reports, so a check against 0.0.1 finds it newer.
    static json manifest(const std::string& url, const std::string& signature) {
        return {{"body", json{{"version", "0.0.2"},
                              {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
                             .dump()}};
    }

    // Nothing installed, no staging or download file left anywhere.
    void expect_nothing_changed() {
        // fs::remove throws on a directory that is not empty, so a download file left in tmp fails
        // the test here; with tmp gone, the snapshot must equal the one taken in SetUp.
        fs::remove(m_root.path() / "tmp");
        EXPECT_EQ(t::snapshot(m_root.path()), m_before);
    }

    // Raw static pointers, set in SetUpTestSuite and freed in TearDownTestSuite, so one set of
    // servers and keys serves all tests.
    static inline t::TempDir* s_dir = nullptr;
    static inline t::MinisignKeys* s_keys = nullptr;
    static inline fault::FaultServer* s_tls = nullptr;
    static inline fault::FaultServer* s_plain = nullptr;

    t::TempDir m_root;
    // Initialised from m_root, which is declared before it and so constructed first.
    fs::path m_install = m_root.path() / "app";
    std::map<std::string, std::string> m_before;
    std::string m_old_tmpdir;
    // Shared with every Updater built by updater(); the stalled test sets it to true to make
    // pending calls give up.
    std::shared_ptr<std::atomic<bool>> m_abandon = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(FaultUpdateNetwork, GarbageManifestsOfferNothing) {
    // The explicit length keeps the embedded NUL bytes that the const char* constructor would stop
    // at.
    t::write_text(s_dir->path() / "garbage.bin", std::string("\x01\x02\xff\xfe garbage \x7f\0", 16));
    const std::vector<std::pair<std::string, json>> cases = {
        {"binary", {{"file", (s_dir->path() / "garbage.bin").string()}}},
        {"html", {{"body", "<html><body>502 Bad Gateway</body></html>"}}},
        {"truncated_json", {{"body", R"({"version": "0.0.2", "platforms": {"linux-x86_64": {"url": )"}}},
        {"array", {{"body", "[1, 2, 3]"}}},
        {"version_is_a_number", {{"body", R"({"version": 2, "url": "x", "signature": "y"})"}}},
        {"version_not_semantic", {{"body", R"({"version": "next", "url": "x", "signature": "y"})"}}},
        {"empty_200", {{"body", ""}}},
    };
    // Each case serves its route at the manifest path and expects exactly one request and no
    // offered update; a check that fails with an error passes as well.
    for (const auto& [name, route] : cases) {
        SCOPED_TRACE(name);
        s_tls->set_routes({{"/desktop/manifest.json", route}});
        const auto update = updater().check();
        // The outer layer is success or error, the inner one whether an update is offered; only
        // success with an update counts as a failure.
        EXPECT_FALSE(update.has_value() && update->has_value()) << "garbage offered an update";
        EXPECT_EQ(s_tls->requests().size(), 1U);
    }
    expect_nothing_changed();
}

TEST_F(FaultUpdateNetwork, EndlessOrOversizedManifestIsCutOffWithBoundedMemory) {
    // Two routes: one marked endless, and one announcing 1ULL << 40, that is 1099511627776, bytes.
    for (const json& route : {json{{"endless", true}}, json{{"announce", 1ULL << 40}}}) {
        SCOPED_TRACE(route.dump());
        s_tls->set_routes({{"/desktop/manifest.json", route}});
        const long before = fault::resident_kib();
        const auto started = std::chrono::steady_clock::now();
        const auto update = updater().check();
        EXPECT_FALSE(update.has_value() && update->has_value());
        // Generous: it only catches an answer that is read to its (missing) end.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        // 32 * 1024 KiB is 32 MiB of growth in resident memory allowed across one check.
        EXPECT_LT(fault::resident_kib() - before, 32 * 1024) << "KiB more after reading the answer";
    }
    expect_nothing_changed();
}

TEST_F(FaultUpdateNetwork, OversizedPackageIsAbandonedAndLeavesNoFile) {
    for (const json& route : {json{{"endless", true}}, json{{"announce", 1ULL << 40}}}) {
        SCOPED_TRACE(route.dump());
        s_tls->set_routes({{"/desktop/manifest.json", manifest(origin() + "/pkg/huge.tar.gz", "c2ln")},
                           {"/pkg/huge.tar.gz", route}});
        // A limit of 4 * 1024 * 1024 = 4194304 bytes, the number the expected error message names.
        // The manifest itself passes, so the check must offer the update before the download is
        // tried.
        const auto update = updater(4 * 1024 * 1024).check();
        ASSERT_TRUE(update.has_value() && update->has_value());
        const auto installed = (*update)->download_and_install();
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error().message, "the update package is larger than 4194304 bytes");
    }
    expect_nothing_changed();
}

TEST_F(FaultUpdateNetwork, StalledServerHoldsNothingOnceTheProgramEnds) {
    struct Case {
        std::string name;
        json routes;
        bool download;
    };
    const std::vector<Case> cases = {
        {"manifest", {{"/desktop/manifest.json", {{"stall", true}}}}, false},
        {"package",
         {{"/desktop/manifest.json", manifest(origin() + "/pkg/stalled.tar.gz", "c2ln")},
          {"/pkg/stalled.tar.gz", {{"stall", true}}}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, since the previous case left it true.
        m_abandon->store(false);
        s_tls->set_routes(c.routes);
        // Built outside the async task; the lambda captures client and c by reference, which stay
        // alive because the loop body waits on the future before it ends.
        const auto client = updater();
        auto outcome = std::async(std::launch::async, [&]() -> std::string {
            auto update = client.check();
            if (!c.download) {
                return update ? (update->has_value() ? "offered" : "none") : update.error().message;
            }
            if (!update || !update->has_value()) {
                return "no update";
            }
            auto installed = (*update)->download_and_install();
            return installed ? "installed" : installed.error().message;
        });
        // The server holds the request: the call waits, as there is no time-out of our own.
        const std::string stalled_path = c.download ? "/pkg/stalled.tar.gz" : "/desktop/manifest.json";
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        bool held = false;
        // starts_with, because the manifest target carries the ?v= query from the endpoint
        // template.
        while (!(held = std::ranges::any_of(s_tls->requests(), [&](const std::string& target) {
                     return target.starts_with(stalled_path);
                 })) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(held) << "gave up after 120 s waiting for " << stalled_path << " to reach the server";
        // Still pending a second after the server has the request shows the call is held, not
        // failed.
        ASSERT_EQ(outcome.wait_for(1s), std::future_status::timeout) << "the stalled request returned";

        m_abandon->store(true);
        // Up to 60 s for the held call to return once the flag is set; in the manifest case it
        // must end as "none", no update, not as an error.
        ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready) << "the program could not end";
        const auto result = outcome.get();
        if (c.download) {
            EXPECT_TRUE(result.ends_with("abandoned: the program is ending")) << result;
        } else {
            EXPECT_EQ(result, "none");
        }
    }
    // And once ending, nothing new is asked.
    s_tls->set_routes({{"/desktop/manifest.json", {{"status", 204}}}});
    // m_abandon is still true here and the new Updater shares it, so the check reports no update
    // without a request. The 204 route would say the same, so only the empty request log shows
    // nothing was asked.
    const auto after = updater().check();
    EXPECT_TRUE(after.has_value() && !after->has_value());
    EXPECT_TRUE(s_tls->requests().empty());
    expect_nothing_changed();
}

TEST_F(FaultUpdateNetwork, RedirectToPlainHttpInstallsNothing) {
    // The plain listener is reached by address, outside the TLS origin.
    const std::string plain = "http://127.0.0.1:" + std::to_string(s_plain->port());
    // The genuine package is signed; what plain HTTP serves is another one.
    const auto genuine = t::make_tar_gz({t::dir_entry("Vonu"), t::file_entry("Vonu/VERSION", "0.0.2")});
    const auto forged = t::make_tar_gz({t::dir_entry("Vonu"), t::file_entry("Vonu/VERSION", "6.6.6")});
    t::write_bytes(s_dir->path() / "genuine.tar.gz", genuine);
    t::write_bytes(s_dir->path() / "forged.tar.gz", forged);
    // Only genuine.tar.gz is signed; forged.tar.gz differs by its VERSION text, so it cannot match
    // this signature.
    const auto signature = t::base64(t::minisign_sign(*s_keys, s_dir->path() / "genuine.tar.gz", "genuine"));

    // The manifest: the redirect is not followed at all.
    s_tls->set_routes({{"/desktop/manifest.json", {{"redirect", plain + "/desktop/manifest.json"}}}});
    s_plain->set_routes({{"/desktop/manifest.json", manifest(origin() + "/pkg/genuine.tar.gz", signature)}});
    const auto update = updater().check();
    // The check succeeds with no update: the redirect answer counts as no manifest rather than as
    // an error.
    ASSERT_TRUE(update.has_value()) << update.error().message;
    EXPECT_FALSE(update->has_value());
    EXPECT_TRUE(s_plain->requests().empty()) << "a request left over plain HTTP";

    // The package: whatever arrives over plain HTTP must still match the signature.
    s_tls->set_routes({{"/desktop/manifest.json", manifest(origin() + "/pkg/genuine.tar.gz", signature)},
                       {"/pkg/genuine.tar.gz", {{"redirect", plain + "/pkg/genuine.tar.gz"}}}});
    s_plain->set_routes({{"/pkg/genuine.tar.gz", {{"file", (s_dir->path() / "forged.tar.gz").string()}}}});
    const auto offered = updater().check();
    ASSERT_TRUE(offered.has_value() && offered->has_value());
    const auto installed = (*offered)->download_and_install();
    // The install must fail whether the redirect is followed or not: the plain server's forged
    // package does not match the signature over the genuine one.
    EXPECT_FALSE(installed.has_value());
    expect_nothing_changed();
}

} // namespace

// The product's app under a steady mixed load for a given time, built and run in this process the
// way the program runs it, with its HTTP client pointed at a local TLS server (as in the real-window
// HTTP tests). bench/soak.sh starts it, makes the second starts that hand deep links over, and
// samples this process from outside.
//
//   vonu_bench_soak SECONDS SERVER_DIR      (VONU_SOAK_ABANDON=0: no abandoned requests)
//
// SERVER_DIR is the folder of tests/integration/http/tls_server.py (ca.pem, port). The page runs
// bench/js/soak.js-like load (below) until told to stop; this driver emits events to every window
// and hides the pop-out the page keeps opening. At the end one JSON line with the page's counters
// is printed.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/app_driver.hpp"
#include "exit_handling.hpp"
#include "startup.hpp"
#include "vonu/build_settings.hpp"
#include "vonu/config/context.hpp"
#include "vonu/shell/assets/embedded.hpp"
#include "vonu/shell/gtk/backend.hpp"
#include "vonu/shell/plugins/http_opener.hpp"

namespace {

using namespace std::chrono_literals;
using vonu::shell::AppHandle;
namespace fs = std::filesystem;

using vonu::bench::eval;

bool eventually(const std::function<bool()>& probe, std::chrono::seconds limit = 120s) {
    return vonu::bench::eventually(probe, limit);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The page's load: a loop of mixed work, one cycle about every 100 ms, until window.__soakStop.
// Each kind of work is counted, and failures are kept by their text.
std::string load_script(const std::string& url_base, bool abandon) {
    return R"js((function () {
  var ipc = window.__VONU_IPC__;
  var abandon = )js" + std::string(abandon ? "true" : "false") + R"js(;
  var base = )js" + nlohmann::json(url_base).dump() +
           R"js(;
  var soak = window.__soak = { cycles: 0, calls: 0, emits: 0, popout: 0, store: 0, http: 0, abandoned: 0,
                               received: 0, errors: {} };
  function failed(kind, e) {
    var key = kind + ": " + String(e).slice(0, 120);
    soak.errors[key] = (soak.errors[key] || 0) + 1;
  }
  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  var handler = ipc.registerCallback(function () { soak.received++; });
  ipc.invoke("plugin:event|listen", { event: "soak-tick", handler: handler });
  async function httpFull() {
    var rid = await ipc.invoke("plugin:http|fetch", { clientConfig: { method: "POST", url: base + "/echo",
      headers: [["Content-Type", "application/octet-stream"]], data: Array.from(new Uint8Array(512)) } });
    var head = await ipc.invoke("plugin:http|fetch_send", { rid: rid });
    for (;;) {
      var bytes = await ipc.invoke("plugin:http|fetch_read_body", { rid: head.rid });
      if (new Uint8Array(bytes).length === 0) break;
    }
    soak.http++;
  }
  // Requests a page gives up on: one sent whose body is never read, one never sent.
  async function httpAbandoned(n) {
    var rid = await ipc.invoke("plugin:http|fetch", { clientConfig: { method: "GET", url: base + "/stream",
      headers: [], data: null } });
    if (n % 2 === 0) await ipc.invoke("plugin:http|fetch_send", { rid: rid });
    soak.abandoned++;
  }
  async function run() {
    var store = await ipc.invoke("plugin:store|load", { path: "soak.json", options: { autoSave: false } });
    for (var n = 0; !window.__soakStop; n++) {
      try {
        for (var i = 0; i < 20; i++) { await ipc.invoke("plugin:os|platform", {}); soak.calls++; }
      } catch (e) { failed("call", e); }
      try { await ipc.invoke("plugin:event|emit", { event: "soak-tick", payload: { n: n } }); soak.emits++; }
      catch (e) { failed("emit", e); }
      try {
        await ipc.invoke("plugin:store|set", { rid: store, key: "k" + (n % 50), value: { n: n, text: "x".repeat(200) } });
        if (n % 10 === 0) await ipc.invoke("plugin:store|save", { rid: store });
        soak.store++;
      } catch (e) { failed("store", e); }
      if (n % 10 === 0) { try { await httpFull(); } catch (e) { failed("http", e); } }
      if (abandon && n % 20 === 5) { try { await httpAbandoned(n / 20 | 0); } catch (e) { failed("abandon", e); } }
      if (n % 30 === 15) {
        try { await ipc.invoke("toggle_popout_chat", { agentId: "soak" }); soak.popout++; }
        catch (e) { failed("popout", e); }
      }
      soak.cycles++;
      await sleep(100);
    }
    window.__soakDone = true;
  }
  run().catch(function (e) { failed("run", e); window.__soakDone = true; });
  return 0;
})())js";
}

int drive(AppHandle app, int seconds) {
    if (!eventually([&] {
            return eval(app, "main", "document.readyState === 'complete' && !!window.__VONU_IPC__") == "true";
        })) {
        std::cerr << "the main page never became ready\n";
        return 1;
    }
    const auto base = "https://api." + std::string(vonu::settings::product_domain);
    // VONU_SOAK_ABANDON=0 leaves out the abandoned requests, to tell what they hold on to.
    const char* abandon = std::getenv("VONU_SOAK_ABANDON");
    eval(app, "main", load_script(base, abandon == nullptr || std::string_view(abandon) != "0"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int tick = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(250ms);
        (void)app.emit("soak-tick", nlohmann::json{{"from", "shell"}, {"tick", tick}});
        // The page opens the pop-out every few seconds; it is hidden again a second later, so it is
        // shown and hidden for the whole run (without a window manager it never takes the focus
        // that the page's toggle would hide it on).
        if (++tick % 4 == 0) {
            if (auto popout = app.get_window("popout-chat"); popout && popout->is_visible().value_or(false)) {
                (void)popout->hide();
            }
        }
    }
    eval(app, "main", "window.__soakStop = true, 0");
    eventually([&] { return eval(app, "main", "window.__soakDone === true") == "true"; }, 60s);
    std::cout << nlohmann::json::parse(eval(app, "main", "JSON.stringify(window.__soak)"), nullptr, false)
                     .get<std::string>()
              << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: vonu_bench_soak SECONDS SERVER_DIR\n";
        return 2;
    }
    const int seconds = std::atoi(argv[1]);
    const fs::path server = argv[2];
    const std::string port = read_text(server / "port");
    vonu::shell::plugins::HttpOptions options;
    options.ca_file = (server / "ca.pem").string();
    options.connect_to.push_back("api." + std::string(vonu::settings::product_domain) + ":443:127.0.0.1:" + port);

    auto builder = vonu::app::make_builder();
    if (auto added = builder.add_plugin(vonu::shell::plugins::make_http_plugin(options)); !added) {
        std::cerr << added.error().message << "\n";
        return 1;
    }
    auto context = vonu::app::create_context_on_thread(
        [] { return vonu::config::build_app_context(vonu::shell::assets::embedded_asset_table()); });
    auto built = builder.build(std::move(context), vonu::shell::gtk::make_backend());
    if (!built) {
        std::cerr << "the app did not build: " << built.error().message << "\n";
        return 1;
    }
    auto handle = built->handle();
    int status = 0;
    std::thread driver([&] {
        status = drive(handle, seconds);
        handle.exit(0);
    });
    const int code = built->run(vonu::app::handle_run_event);
    driver.join();
    return status != 0 ? status : code;
}

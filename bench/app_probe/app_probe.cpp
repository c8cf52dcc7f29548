// The product's app, built and run in this process exactly as the program does, with a driver
// thread that measures it through its real windows.
//
//   vonu_bench_app_probe --eval FILE      once the main page is ready, run FILE in it; FILE stores a
//                                         JSON text in window.__benchResult, which is printed
//   vonu_bench_app_probe --emit ROUNDS    emit events to the listening pages of 1 and then 10 open
//                                         windows; prints one JSON line per window count
#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/app_driver.hpp"
#include "exit_handling.hpp"
#include "startup.hpp"
#include "vonu/config/context.hpp"
#include "vonu/shell/assets/embedded.hpp"
#include "vonu/shell/gtk/backend.hpp"

namespace {

using namespace std::chrono_literals;
using vonu::shell::AppHandle;

using vonu::bench::eval;
using vonu::bench::eventually;

bool page_ready(AppHandle app, const std::string& label) {
    return eval(app, label, "document.readyState === 'complete' && !!window.__VONU_IPC__") == "true";
}

int run_eval(AppHandle app, const std::string& script) {
    eval(app, "main", script);
    std::string value;
    const bool done = eventually(
        [&] {
            value = eval(app, "main", "window.__benchResult === undefined ? null : window.__benchResult");
            return value.starts_with('"');
        },
        600s);
    if (!done) {
        std::cerr << "the page never produced a result\n";
        return 1;
    }
    std::cout << nlohmann::json::parse(value).get<std::string>() << std::endl;
    return 0;
}

// The page's clocks tick in whole milliseconds; Date.now() is the one on the system clock.
constexpr const char* listen_script = R"js((function () {
  var ipc = window.__VONU_IPC__;
  window.__benchTimes = [];
  var handler = ipc.registerCallback(function (message) {
    window.__benchTimes.push([message.payload, Date.now()]);
  });
  ipc.invoke("plugin:event|listen", { event: "bench-emit", handler: handler });
  return 0;
})())js";

double unix_ms_now() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    const auto n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Emits `rounds` rounds of events to every listening page and reads back when each page's listener
// ran. Per round: the mean, over its emits, of the time until the last page's listener ran, and the
// median of the emit call itself on the main thread. The page's clock has whole milliseconds, so
// both ends are taken in whole milliseconds: over many emits that start at random points of a
// millisecond the mean of the difference is the true mean delay.
nlohmann::json measure_emits(AppHandle app, const std::vector<std::string>& labels, int rounds, int& seq) {
    constexpr int per_round = 30;
    constexpr int warm_up = 10;
    struct Sent {
        int seq;
        double start_ms;
        double call_us;
    };
    std::vector<Sent> sent;
    for (int i = 0; i < warm_up + rounds * per_round; ++i) {
        std::promise<Sent> done;
        const int current = seq++;
        app.post([&app, &done, current] {
            const auto start = std::chrono::steady_clock::now();
            const double start_ms = unix_ms_now();
            (void)app.emit("bench-emit", nlohmann::json(current));
            const auto took = std::chrono::steady_clock::now() - start;
            done.set_value(Sent{current, start_ms, std::chrono::duration<double, std::micro>(took).count()});
        });
        sent.push_back(done.get_future().get());
        // Lets every page take the event before the next one, as events arrive in practice.
        std::this_thread::sleep_for(25ms);
    }
    std::map<int, double> last_arrival;
    for (const auto& label : labels) {
        auto times = nlohmann::json::parse(eval(app, label, "window.__benchTimes"), nullptr, false);
        if (!times.is_array()) {
            return nlohmann::json{{"error", "no receipts from " + label}};
        }
        for (const auto& entry : times) {
            auto& last = last_arrival[entry[0].get<int>()];
            last = std::max(last, entry[1].get<double>());
        }
    }
    nlohmann::json result{{"windows", labels.size()},
                          {"latency_ms", nlohmann::json::array()},
                          {"call_us", nlohmann::json::array()}};
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> latency;
        std::vector<double> call;
        for (int i = 0; i < per_round; ++i) {
            const auto& s = sent[static_cast<std::size_t>(warm_up + r * per_round + i)];
            auto it = last_arrival.find(s.seq);
            if (it == last_arrival.end()) {
                return nlohmann::json{{"error", "an event never reached every page"}};
            }
            latency.push_back(it->second - std::floor(s.start_ms));
            call.push_back(s.call_us);
        }
        double sum = 0;
        for (const double value : latency) {
            sum += value;
        }
        result["latency_ms"].push_back(sum / static_cast<double>(latency.size()));
        result["call_us"].push_back(median(call));
    }
    return result;
}

bool add_listener(AppHandle app, const std::string& label) {
    eval(app, label, listen_script);
    return eventually([&] { return app.page_listens(label, "bench-emit"); });
}

int run_emit(AppHandle app, int rounds) {
    std::vector<std::string> labels{"main"};
    if (!add_listener(app, "main")) {
        std::cerr << "the main page never listened\n";
        return 1;
    }
    int seq = 0;
    std::cout << measure_emits(app, labels, rounds, seq).dump() << std::endl;
    // Windows the page is allowed to listen from, each on the product's front end.
    for (int i = 1; i < 10; ++i) {
        const std::string label = "popout-bench-" + std::to_string(i);
        auto made = app.create_window(vonu::shell::WindowConfig{.label = label, .title = label});
        if (!made) {
            std::cerr << "could not open " << label << ": " << made.error().message << "\n";
            return 1;
        }
        labels.push_back(label);
    }
    for (const auto& label : labels) {
        if (!eventually([&] { return page_ready(app, label); }) ||
            (label != "main" && !add_listener(app, label))) {
            std::cerr << label << " never became ready\n";
            return 1;
        }
    }
    // The new pages finish their own start-up work first.
    std::this_thread::sleep_for(3s);
    std::cout << measure_emits(app, labels, rounds, seq).dump() << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string script;
    int emit_rounds = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--eval") {
            std::ifstream in(argv[i + 1]);
            std::stringstream text;
            text << in.rdbuf();
            script = text.str();
        } else if (flag == "--emit") {
            emit_rounds = std::stoi(argv[i + 1]);
        }
    }
    if (script.empty() && emit_rounds <= 0) {
        std::cerr << "usage: vonu_bench_app_probe --eval FILE | --emit ROUNDS\n";
        return 2;
    }

    auto builder = vonu::app::make_builder();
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
        if (!eventually([&] { return page_ready(handle, "main"); })) {
            std::cerr << "the main page never became ready\n";
            status = 1;
        } else {
            status = script.empty() ? run_emit(handle, emit_rounds) : run_eval(handle, script);
        }
        handle.exit(0);
    });
    const int code = built->run(vonu::app::handle_run_event);
    driver.join();
    return status != 0 ? status : code;
}

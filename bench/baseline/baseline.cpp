// The floor of our stack: the smallest GTK 3 + WebKitGTK program that shows the same built page
// from the same embedded bytes on a custom scheme and answers every page call on a second scheme
// with an empty JSON reply. The benchmarks compare the product against it.
//
//   vonu_bench_baseline                 show the page until killed
//   vonu_bench_baseline --eval FILE     once the page has loaded, run FILE in it; FILE stores a
//                                       JSON text in window.__benchResult, which is printed, then
//                                       the program exits
//   vonu_bench_baseline --fanout ROUNDS  the floor of an event to many pages: evaluates the same
//                                       small script in 1 and then 10 bare web views (empty page);
//                                       prints one JSON line per view count, shaped like the
//                                       product's emit figures
#include <brotli/decode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/content_type.hpp"
#include "vonu/shell/assets/embedded.hpp"

namespace {

// What the page expects of its host: a call function over the second scheme, shaped like the
// product's (JSON body, same headers), and a callback registry that nothing ever fires.
constexpr const char* page_bridge = R"js((function () {
  var callbacks = new Map();
  var next = 1;
  function invoke(cmd, args) {
    return fetch("ipc://localhost/" + encodeURIComponent(cmd), {
      method: "POST",
      body: JSON.stringify(args === undefined ? {} : args),
      headers: { "Content-Type": "application/json", "Vonu-Invoke-Key": "k" }
    }).then(function (response) { return response.json(); });
  }
  Object.defineProperty(window, "__VONU_IPC__", { value: Object.freeze({
    invoke: invoke,
    registerCallback: function (fn) { var id = next++; callbacks.set(id, fn); return id; },
    unregisterCallback: function (id) { callbacks.delete(id); },
    dispatch: function () {}
  }) });
})();)js";

// Shared by the main loop's callbacks and, in fan-out mode, the driver thread. The driver thread
// only reaches the views through on_main, and main reads status only after joining that thread.
struct State {
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    // Given to every view so that each one gets the page bridge script, including the bare fan-out
    // views.
    WebKitUserContentManager* content = nullptr;
    std::string eval_script;
    // The load-finished signal can fire more than once. This flag makes the eval script run only
    // on the first load.
    bool evaluated = false;
    int fanout_rounds = 0;
    // In fan-out mode this holds the first view and then the nine that open_view adds, so the
    // second measurement covers 10 views.
    std::vector<WebKitWebView*> views;
    int status = 0;
};

std::string_view path_of(std::string_view uri) {
    if (auto scheme_end = uri.find("://"); scheme_end != std::string_view::npos) {
        uri.remove_prefix(scheme_end + 3);
        const auto slash = uri.find('/');
        uri = slash == std::string_view::npos ? std::string_view("/") : uri.substr(slash);
    }
    if (auto end = uri.find_first_of("?#"); end != std::string_view::npos) {
        uri = uri.substr(0, end);
    }
    return uri;
}

// Sends one complete in-memory answer. CORS headers are added only when an origin is given, and
// the Max-Age of 600 lets the engine reuse the preflight for later calls.
void answer(WebKitURISchemeRequest* request, int status, const char* type, std::vector<std::uint8_t> body,
            const char* origin) {
    // g_bytes_new copies the data, so the vector can be freed when this function returns.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, type);
    if (origin != nullptr) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin);
        soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
        soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type, Vonu-Invoke-Key");
        soup_message_headers_append(headers, "Access-Control-Max-Age", "600");
        webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    // After the request is finished, the local references to the response, stream and bytes are no
    // longer needed and are dropped.
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer) {
    const auto& table = vonu::shell::assets::embedded_asset_table();
    std::string key(path_of(webkit_uri_scheme_request_get_uri(request)));
    // A bare origin asks for the page itself.
    if (key.empty() || key == "/") {
        key = "/index.html";
    }
    const auto* file = table.find_file(key);
    if (file == nullptr) {
        // Client-side routes all show the page.
        key = "/index.html";
        file = table.find_file(key);
    }
    // plain_size is the decoded length. Decoding into a buffer of exactly that size either fills
    // it or reports failure.
    std::vector<std::uint8_t> plain(file->plain_size);
    std::size_t size = plain.size();
    if (BrotliDecoderDecompress(file->data.size(), file->data.data(), &size, plain.data()) !=
        BROTLI_DECODER_RESULT_SUCCESS) {
        // A failed decode gets an empty 500 answer rather than partial bytes.
        answer(request, 500, "text/plain", {}, nullptr);
        return;
    }
    answer(request, 200, vonu::bench::content_type(key), std::move(plain), nullptr);
}

// Every call gets the same "null" reply, whatever command or body was sent. Only the round trip
// itself is measured.
void on_call(WebKitURISchemeRequest* request, gpointer) {
    const char* origin = "vonu-app://localhost";
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        if (const char* sent = soup_message_headers_get_one(headers, "Origin")) {
            origin = sent;
        }
    }
    static const std::string reply = "null";
    answer(request, 200, "application/json", std::vector<std::uint8_t>(reply.begin(), reply.end()), origin);
}

// on_result and poll_result schedule each other, so one of them must be declared ahead of the
// other.
gboolean poll_result(gpointer data);

void on_result(GObject* source, GAsyncResult* result, gpointer data) {
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    // Only a string ends the run. An unset or null result, or a failed evaluation, schedules
    // another poll 20 ms later.
    if (value != nullptr && jsc_value_is_string(value) != FALSE) {
        char* text = jsc_value_to_string(value);
        std::cout << text << std::endl;
        g_free(text);
        g_object_unref(value);
        gtk_main_quit();
        return;
    }
    if (value != nullptr) {
        g_object_unref(value);
    }
    // Polling chains through this callback rather than a repeating timer, so at most one
    // evaluation is in flight at a time.
    g_timeout_add(20, poll_result, data);
}

gboolean poll_result(gpointer data) {
    auto* state = static_cast<State*>(data);
    const char* script = "window.__benchResult === undefined ? null : window.__benchResult";
    webkit_web_view_evaluate_javascript(state->view, script, -1, nullptr, nullptr, nullptr, on_result, state);
    // Each timeout fires once. on_result decides whether to poll again.
    return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* state = static_cast<State*>(data);
    // Acts only in eval mode, only once the load has fully finished, and only the first time.
    if (event != WEBKIT_LOAD_FINISHED || state->eval_script.empty() || state->evaluated) {
        return;
    }
    state->evaluated = true;
    webkit_web_view_evaluate_javascript(view, state->eval_script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    // The script may finish its work asynchronously, so its result is polled for instead of being
    // taken from its return value.
    g_timeout_add(20, poll_result, state);
}


// --- fan-out floor: work handed from a driver thread to the main loop, as the product's emit runs

void on_main(const std::function<void()>& work) {
    // Runs work on the default main context and blocks the calling thread until it has run. Job,
    // work and done live on this stack frame, which stays valid only because the caller waits
    // here.
    std::promise<void> done;
    struct Job {
        const std::function<void()>* work;
        std::promise<void>* done;
    } job{&work, &done};
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            (*j->work)();
            j->done->set_value();
            return G_SOURCE_REMOVE;
        },
        &job);
    done.get_future().get();
}

// Runs a script in a view and returns its value as JSON text ("" when it failed).
std::string evaluate_sync(WebKitWebView* view, const std::string& script) {
    // on_main only starts the evaluation. The completion callback runs later on the main loop, and
    // this thread then waits on the result future.
    std::promise<std::string> result;
    on_main([&] {
        webkit_web_view_evaluate_javascript(
            view, script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                auto* out = static_cast<std::promise<std::string>*>(data);
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
                std::string text;
                if (value != nullptr) {
                    // The value comes back as JSON text. A page value of true gives "true", and a
                    // JS string comes back quoted and escaped.
                    char* json = jsc_value_to_json(value, 0);
                    text = json != nullptr ? json : "";
                    g_free(json);
                    g_object_unref(value);
                }
                out->set_value(text);
            },
            &result);
    });
    return result.get_future().get();
}

// Polls every 20 ms for up to 60 s. It returns true as soon as the probe succeeds, or false when
// time runs out.
bool eventually(const std::function<bool()>& probe) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (probe()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The fan-out floor's views show an empty page: nothing runs in them but the script under test.
constexpr const char* bare_page = "<!doctype html><title>bare</title>";

// Must run on the main thread. It reuses the shared context and content manager, so the bridge
// script is injected here as well, even though the page is bare.
WebKitWebView* open_view(State& state) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 460, 620);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state.context,
                                              "user-content-manager", state.content, nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_html(view, bare_page, nullptr);
    gtk_widget_show_all(window);
    return view;
}

double unix_ms_now() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Sorts a copy. With four values it returns the mean of the second and third; with none it returns
// 0.
double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The same timing as the product's emit figures: per round, the mean over 30 sends of the time
// until the last view's script ran (both ends in whole milliseconds), and the median time of the
// send itself on the main thread.
std::string measure_fanout(State& state, int rounds, int& seq) {
    constexpr int per_round = 30;
    constexpr int warm_up = 10;
    struct Sent {
        int seq;
        double start_ms;
        double call_us;
    };
    std::vector<Sent> sent;
    // The first 10 sends are warm-up and are left out of the figures. After them come rounds × 30
    // measured sends.
    for (int i = 0; i < warm_up + rounds * per_round; ++i) {
        const int current = seq++;
        // Filled in by the main-loop work through the reference capture. on_main blocks until that
        // work is done, so s is complete before it is pushed.
        Sent s{current, 0, 0};
        on_main([&] {
            const std::string script =
                "(window.__benchTimes = window.__benchTimes || []).push([" + std::to_string(current) + ", Date.now()]);";
            const auto start = std::chrono::steady_clock::now();
            // The wall clock is read here because the page stamps arrival with Date.now(), so both
            // ends of the delay are on the same clock.
            s.start_ms = unix_ms_now();
            // webkit_web_view_evaluate_javascript only queues the script, so call_us measures
            // queuing it in every view, not running it.
            for (auto* view : state.views) {
                webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr);
            }
            s.call_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        });
        sent.push_back(s);
        // The pause gives every view time to run the script before the next send.
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::map<int, double> last_arrival;
    for (auto* view : state.views) {
        // seq keeps counting across measurements. Entries left in the first view from an earlier
        // run have lower numbers and are never looked up.
        const std::string text = evaluate_sync(view, "JSON.stringify(window.__benchTimes || [])");
        // A JSON string holding [[seq, ms], ...]; parsed by hand to keep this program bare.
        std::string inner;
        // Strips the outer quotes and undoes backslash escapes. A text of "[[3,5000],[4,5025]]" in
        // quotes becomes [[3,5000],[4,5025]].
        for (std::size_t i = 1; i + 1 < text.size(); ++i) {
            inner += text[i] == '\\' ? text[++i] : text[i];
        }
        const char* p = inner.c_str();
        while ((p = std::strchr(p, '[')) != nullptr) {
            ++p;
            // The outer '[' is followed by another '['. Skipping it makes the next search land on
            // the inner pair, where the number is read.
            if (*p == '[') {
                continue;
            }
            char* end = nullptr;
            const int s = static_cast<int>(std::strtol(p, &end, 10));
            // strtol stops at the comma, so the arrival time starts one character after end. For
            // [4,5025] this gives seq 4 and 5025 ms.
            const double ms = std::strtod(end + 1, nullptr);
            auto& last = last_arrival[s];
            // Across views, the latest arrival for each send is kept, because delivery ends when
            // the last view has run the script.
            last = std::max(last, ms);
        }
    }
    std::string latency = "[";
    std::string call = "[";
    for (int r = 0; r < rounds; ++r) {
        double sum = 0;
        std::vector<double> calls;
        for (int i = 0; i < per_round; ++i) {
            const auto& s = sent[static_cast<std::size_t>(warm_up + r * per_round + i)];
            auto it = last_arrival.find(s.seq);
            // A send that is missing from the records means some view never ran it, and the whole
            // result becomes an error. A failed read gives "" and no records, which also ends
            // here.
            if (it == last_arrival.end()) {
                return R"({"error": "a script never ran in every view"})";
            }
            // The start is floored to whole milliseconds to match Date.now(). For example, 5001 -
            // floor(4999.7) gives a delay of 2.
            sum += it->second - std::floor(s.start_ms);
            calls.push_back(s.call_us);
        }
        if (r > 0) {
            latency += ",";
            call += ",";
        }
        latency += std::to_string(sum / per_round);
        call += std::to_string(median_of(calls));
    }
    // The JSON is built by hand in the same shape as the product's emit figures.
    return "{\"windows\": " + std::to_string(state.views.size()) + ", \"latency_ms\": " + latency +
           "], \"call_us\": " + call + "]}";
}

// Compares with the JSON text "true" that evaluate_sync returns for a true value.
bool view_ready(WebKitWebView* view) {
    return evaluate_sync(view, "document.readyState === 'complete'") == "true";
}

void run_fanout(State& state) {
    int seq = 0;
    // The window that main created is the first view of both measurements.
    state.views.push_back(state.view);
    if (!eventually([&] { return view_ready(state.view); })) {
        std::cerr << "the page never became ready\n";
        state.status = 1;
        return;
    }
    // As in the product's run: its page has finished its own start-up work before the first event.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::cout << measure_fanout(state, state.fanout_rounds, seq) << std::endl;
    // Views must be created on the main thread, so all nine are created in one main-loop job.
    on_main([&] {
        for (int i = 1; i < 10; ++i) {
            state.views.push_back(open_view(state));
        }
    });
    for (auto* view : state.views) {
        if (!eventually([&] { return view_ready(view); })) {
            std::cerr << "a view never became ready\n";
            state.status = 1;
            return;
        }
    }
    // The new pages finish their own start-up work first, as in the product's run.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::cout << measure_fanout(state, state.fanout_rounds, seq) << std::endl;
}

} // namespace

// gtk_init must run before any widget or WebKit object is made.
int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    State state;
    // Each flag takes the next argument, so a flag in the last position is ignored.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--eval") {
            std::ifstream in(argv[i + 1]);
            std::stringstream text;
            text << in.rdbuf();
            state.eval_script = text.str();
        } else if (std::string_view(argv[i]) == "--fanout") {
            // atoi gives 0 for a value that is not a number, which leaves fan-out mode off.
            state.fanout_rounds = std::atoi(argv[i + 1]);
        }
    }

    // Storage and cache live in directories of this program's own, away from the product's.
    const char* home = g_get_user_data_dir();
    std::string data_dir = std::string(home) + "/vonu-bench-baseline";
    std::string cache_dir = std::string(g_get_user_cache_dir()) + "/vonu-bench-baseline";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {"vonu-app", "ipc"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(context, "vonu-app", on_page_request, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context, "ipc", on_call, nullptr, nullptr);
    state.context = context;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected at document start in the top frame, so __VONU_IPC__ exists before any script on the
    // page runs.
    WebKitUserScript* script =
        webkit_user_script_new(page_bridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    state.content = content;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_window_set_title(GTK_WINDOW(window), "Vonu baseline");
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    state.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    // Connected in every mode, but on_load_changed acts only when an eval script was given.
    g_signal_connect(state.view, "load-changed", G_CALLBACK(on_load_changed), &state);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(state.view));
    // Fan-out mode measures script delivery alone, so its first view shows the bare page instead
    // of the product's page.
    if (state.fanout_rounds > 0) {
        webkit_web_view_load_html(state.view, bare_page, nullptr);
    } else {
        webkit_web_view_load_uri(state.view, "vonu-app://localhost/index.html");
    }
    gtk_widget_show_all(window);
    std::thread driver;
    if (state.fanout_rounds > 0) {
        // The driver starts before gtk_main, and its first on_main blocks until the loop runs.
        // Quitting goes through on_main so gtk_main_quit runs on the main thread.
        driver = std::thread([&] {
            run_fanout(state);
            on_main([] { gtk_main_quit(); });
        });
    }
    gtk_main();
    // In eval and show modes no driver was started, so there is nothing to join.
    if (driver.joinable()) {
        driver.join();
    }
    return state.status;
}

// The "http" plugin: the page's requests to the product's own and partner hosts, made by libcurl
// after the call's scope admitted the URL.
//
// Every transfer has its own multi handle and is driven in short steps by tasks on the async
// runtime: a step polls the sockets for at most `step_wait`, and when the call's condition (head
// received, a chunk buffered, transfer over) does not hold yet the task queues itself again. So no
// worker waits on another worker, and a stalled server costs no more than a poll now and then.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>

#include <curl/curl.h>

#include "vonu/shell/plugins/http_opener.hpp"
#include "vonu/shell/plugins/plugins.hpp"
#include "vonu/url/url.hpp"
#include "vonu/url/url_pattern.hpp"

namespace vonu::shell::plugins {
namespace {

using nlohmann::json;

constexpr int step_wait_ms = 50;
constexpr std::size_t max_chunk = 64 * 1024;
constexpr long default_max_redirections = 20;

// --- scope ---------------------------------------------------------------------------------

struct UrlScope {
    std::vector<url::UrlPattern> allow;
    std::vector<url::UrlPattern> deny;
};

std::expected<std::vector<url::UrlPattern>, access::Error>
compile_entries(const std::vector<access::ScopeEntry>& entries) {
    std::vector<url::UrlPattern> patterns;
    for (const auto& entry : entries) {
        if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string()) {
            return std::unexpected(access::Error{"invalid http scope entry: " + entry.dump()});
        }
        const auto text = entry["url"].get<std::string>();
        auto pattern = url::compile_scope_pattern(text);
        if (!pattern) {
            return std::unexpected(
                access::Error{"invalid url pattern `" + text + "`: " + pattern.error().message});
        }
        patterns.push_back(std::move(*pattern));
    }
    return patterns;
}

std::expected<UrlScope, access::Error> convert_scope(const access::Scope& scope) {
    auto allow = compile_entries(scope.allow);
    if (!allow) {
        return std::unexpected(allow.error());
    }
    auto deny = compile_entries(scope.deny);
    if (!deny) {
        return std::unexpected(deny.error());
    }
    return UrlScope{std::move(*allow), std::move(*deny)};
}

// --- response heads ------------------------------------------------------------------------

std::string_view standard_reason(long status) {
    static const std::map<long, std::string_view> phrases = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {422, "Unprocessable Content"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
    };
    auto found = phrases.find(status);
    return found == phrases.end() ? std::string_view{} : found->second;
}

std::string_view trim(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool is_token(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    return std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    });
}

bool is_header_value(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// --- transfers -----------------------------------------------------------------------------

struct RequestConfig {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::vector<std::uint8_t>> data;
    long max_redirections = default_max_redirections;
    std::optional<long> connect_timeout_ms;
};

// One request and, once sent, its response. `mutex` serialises everything that touches the
// curl handles or the response state; `cancelled` may be set without it.
class Transfer {
public:
    Transfer(std::uint64_t id, RequestConfig config)
        : request_id(id), m_config(std::move(config)), m_multi(curl_multi_init()), m_easy(curl_easy_init()) {}
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    ~Transfer() {
        if (m_multi != nullptr && m_easy != nullptr) {
            curl_multi_remove_handle(m_multi, m_easy);
        }
        if (m_easy != nullptr) {
            curl_easy_cleanup(m_easy);
        }
        if (m_multi != nullptr) {
            curl_multi_cleanup(m_multi);
        }
        curl_slist_free_all(m_header_list);
        curl_slist_free_all(m_resolve_list);
        curl_slist_free_all(m_connect_list);
    }

    const std::uint64_t request_id;
    std::optional<std::uint64_t> response_id;
    std::mutex mutex;
    std::atomic<bool> cancelled = false;

    // Under `mutex`.
    bool send_started = false;
    bool head_done = false;
    bool finished = false;
    std::string failure;
    std::vector<std::uint8_t> body;
    std::size_t body_offset = 0;

    Result<> prepare(const HttpOptions& options) {
        if (m_multi == nullptr || m_easy == nullptr) {
            return fail("could not create an HTTP client");
        }
        curl_easy_setopt(m_easy, CURLOPT_URL, m_config.url.c_str());
        curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(m_easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(m_easy, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(m_easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(m_easy, CURLOPT_ERRORBUFFER, m_error_buffer);
        curl_easy_setopt(m_easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(m_easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, this);
        if (m_config.max_redirections > 0) {
            curl_easy_setopt(m_easy, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(m_easy, CURLOPT_MAXREDIRS, m_config.max_redirections);
        }
        if (m_config.connect_timeout_ms) {
            curl_easy_setopt(m_easy, CURLOPT_CONNECTTIMEOUT_MS, *m_config.connect_timeout_ms);
        }
        if (options.ca_file) {
            curl_easy_setopt(m_easy, CURLOPT_CAINFO, options.ca_file->c_str());
        }
        for (const auto& entry : options.resolve) {
            m_resolve_list = curl_slist_append(m_resolve_list, entry.c_str());
        }
        if (m_resolve_list != nullptr) {
            curl_easy_setopt(m_easy, CURLOPT_RESOLVE, m_resolve_list);
        }
        for (const auto& entry : options.connect_to) {
            m_connect_list = curl_slist_append(m_connect_list, entry.c_str());
        }
        if (m_connect_list != nullptr) {
            curl_easy_setopt(m_easy, CURLOPT_CONNECT_TO, m_connect_list);
        }

        const auto& method = m_config.method;
        const bool has_body = m_config.data.has_value();
        if (method == "GET" && !has_body) {
            curl_easy_setopt(m_easy, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD" && !has_body) {
            curl_easy_setopt(m_easy, CURLOPT_NOBODY, 1L);
        } else {
            if (has_body || method == "POST") {
                static const std::uint8_t nothing = 0;
                const auto* bytes = has_body && !m_config.data->empty() ? m_config.data->data() : &nothing;
                curl_easy_setopt(m_easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(has_body ? m_config.data->size() : 0));
                curl_easy_setopt(m_easy, CURLOPT_POSTFIELDS, bytes);
            }
            if (method != "POST") {
                curl_easy_setopt(m_easy, CURLOPT_CUSTOMREQUEST, method.c_str());
            }
        }
        // libcurl would otherwise wait for "100 Continue" before large bodies.
        m_header_list = curl_slist_append(m_header_list, "Expect:");
        for (const auto& [name, value] : m_config.headers) {
            // "Name;" is how libcurl is told to send a header with an empty value.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            m_header_list = curl_slist_append(m_header_list, line.c_str());
        }
        curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, m_header_list);
        if (curl_multi_add_handle(m_multi, m_easy) != CURLM_OK) {
            return fail("could not start the request");
        }
        return {};
    }

    // One step of the transfer: progress what is ready, then wait a little for the sockets.
    void step() {
        if (finished) {
            return;
        }
        send_started = true;
        int running = 0;
        if (curl_multi_perform(m_multi, &running) != CURLM_OK) {
            finish("the HTTP client failed");
            return;
        }
        collect();
        if (finished || ready_for_caller()) {
            return;
        }
        curl_multi_poll(m_multi, nullptr, 0, step_wait_ms, nullptr);
        if (curl_multi_perform(m_multi, &running) != CURLM_OK) {
            finish("the HTTP client failed");
            return;
        }
        collect();
    }

    // Wakes a step that is waiting for the sockets (any thread).
    void wake() {
        cancelled = true;
        if (m_multi != nullptr) {
            curl_multi_wakeup(m_multi);
        }
    }

    json head(std::uint64_t rid) const {
        json headers = json::array();
        for (const auto& [name, value] : m_headers) {
            headers.push_back(json::array({name, value}));
        }
        char* effective = nullptr;
        curl_easy_getinfo(m_easy, CURLINFO_EFFECTIVE_URL, &effective);
        std::string reason = m_reason.empty() ? std::string(standard_reason(m_status)) : m_reason;
        return json{{"status", m_status},
                    {"statusText", reason},
                    {"url", effective != nullptr ? std::string(effective) : m_config.url},
                    {"headers", std::move(headers)},
                    {"rid", rid}};
    }

    const std::string& url() const { return m_config.url; }

    // Set by the caller's task before each step: what the step is waiting for.
    bool want_body = false;

private:
    bool ready_for_caller() const { return want_body ? body_offset < body.size() : head_done; }

    void finish(std::string error) {
        finished = true;
        head_done = true;
        failure = std::move(error);
    }

    void collect() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            const CURLcode code = message->data.result;
            if (code == CURLE_OK) {
                finish({});
            } else {
                std::string text =
                    m_error_buffer[0] != '\0' ? std::string(m_error_buffer) : curl_easy_strerror(code);
                finish("error sending request for url (" + m_config.url + "): " + text);
            }
        }
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        const std::size_t length = size * count;
        std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            // A new answer: an interim one or the next after a redirect.
            self->m_headers.clear();
            self->m_reason.clear();
            self->m_status = 0;
            self->m_has_location = false;
            auto rest =
                line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
            auto code_end = rest.find(' ');
            auto code_text = trim(rest.substr(0, code_end));
            long status = 0;
            for (char c : code_text) {
                if (c < '0' || c > '9') {
                    break;
                }
                status = status * 10 + (c - '0');
            }
            self->m_status = status;
            if (code_end != std::string_view::npos) {
                self->m_reason = std::string(trim(rest.substr(code_end + 1)));
            }
            return length;
        }
        if (trim(line).empty()) {
            const bool interim = self->m_status >= 100 && self->m_status < 200;
            const bool redirect = self->m_status == 301 || self->m_status == 302 || self->m_status == 303 ||
                                  self->m_status == 307 || self->m_status == 308;
            const bool followed = redirect && self->m_has_location && self->m_config.max_redirections > 0;
            if (!interim && !followed) {
                self->head_done = true;
            }
            return length;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            return length;
        }
        auto name = std::string(trim(line.substr(0, colon)));
        auto value = std::string(trim(line.substr(colon + 1)));
        std::string lower = name;
        std::ranges::transform(lower, lower.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower == "location") {
            self->m_has_location = true;
        }
        self->m_headers.emplace_back(std::move(name), std::move(value));
        return length;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        const std::size_t length = size * count;
        self->head_done = true;
        if (self->body_offset > 0 && self->body_offset == self->body.size()) {
            self->body.clear();
            self->body_offset = 0;
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        self->body.insert(self->body.end(), bytes, bytes + length);
        return length;
    }

    RequestConfig m_config;
    // Made with the transfer and never replaced, so wake() may read them without the lock.
    CURLM* const m_multi;
    CURL* const m_easy;
    curl_slist* m_header_list = nullptr;
    curl_slist* m_resolve_list = nullptr;
    curl_slist* m_connect_list = nullptr;
    char m_error_buffer[CURL_ERROR_SIZE] = {};
    long m_status = 0;
    std::string m_reason;
    bool m_has_location = false;
    std::vector<std::pair<std::string, std::string>> m_headers;
};

// --- argument decoding ---------------------------------------------------------------------

Result<std::uint64_t> read_id(const Invocation& call) {
    const auto& args = call.args();
    const auto command = std::string(call.command_name());
    if (!args.is_object() || !args.contains("rid")) {
        return fail(invalid_args_message(command, "rid", "missing field `rid`"));
    }
    const auto& rid = args["rid"];
    if (!rid.is_number_unsigned() && !(rid.is_number_integer() && rid.get<std::int64_t>() >= 0)) {
        return fail(invalid_args_message(command, "rid", "expected an unsigned integer"));
    }
    return rid.get<std::uint64_t>();
}

Result<RequestConfig> read_config(const Invocation& call) {
    const auto command = std::string(call.command_name());
    const auto& args = call.args();
    if (!args.is_object() || !args.contains("clientConfig") || !args["clientConfig"].is_object()) {
        return fail(invalid_args_message(command, "clientConfig", "expected an object"));
    }
    const auto& config = args["clientConfig"];
    const auto bad = [&](std::string_view field, std::string_view reason) {
        return fail(
            invalid_args_message(command, "clientConfig", std::string(field) + ": " + std::string(reason)));
    };
    RequestConfig result;
    if (!config.contains("url") || !config["url"].is_string()) {
        return bad("url", "expected a string");
    }
    result.url = config["url"].get<std::string>();
    if (config.contains("method") && !config["method"].is_null()) {
        if (!config["method"].is_string() || !is_token(config["method"].get<std::string>())) {
            return bad("method", "expected an HTTP method");
        }
        result.method = config["method"].get<std::string>();
    } else {
        result.method = "GET";
    }
    if (config.contains("headers") && !config["headers"].is_null()) {
        if (!config["headers"].is_array()) {
            return bad("headers", "expected an array of [name, value] pairs");
        }
        for (const auto& pair : config["headers"]) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
                return bad("headers", "expected an array of [name, value] pairs");
            }
            auto name = pair[0].get<std::string>();
            auto value = pair[1].get<std::string>();
            if (!is_token(name) || !is_header_value(value)) {
                return bad("headers", "invalid header `" + name + "`");
            }
            result.headers.emplace_back(std::move(name), std::string(trim(value)));
        }
    }
    if (config.contains("data") && !config["data"].is_null()) {
        const auto& data = config["data"];
        std::vector<std::uint8_t> bytes;
        if (data.is_string()) {
            const auto& text = data.get_ref<const std::string&>();
            bytes.assign(text.begin(), text.end());
        } else if (data.is_array()) {
            bytes.reserve(data.size());
            for (const auto& value : data) {
                if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
                    value.get<std::int64_t>() > 255) {
                    return bad("data", "expected an array of bytes");
                }
                bytes.push_back(static_cast<std::uint8_t>(value.get<std::int64_t>()));
            }
        } else {
            return bad("data", "expected null, a string or an array of bytes");
        }
        result.data = std::move(bytes);
    }
    const auto read_count = [&](const char* field) -> Result<std::optional<long>> {
        if (!config.contains(field) || config[field].is_null()) {
            return std::optional<long>{};
        }
        const auto& value = config[field];
        if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
            value.get<std::int64_t>() > std::numeric_limits<int>::max()) {
            return fail(invalid_args_message(command, "clientConfig",
                                             std::string(field) + ": expected a non-negative integer"));
        }
        return std::optional<long>(static_cast<long>(value.get<std::int64_t>()));
    };
    auto redirects = read_count("maxRedirections");
    if (!redirects) {
        return std::unexpected(redirects.error());
    }
    if (*redirects) {
        result.max_redirections = **redirects;
    }
    auto timeout = read_count("connectTimeout");
    if (!timeout) {
        return std::unexpected(timeout.error());
    }
    result.connect_timeout_ms = *timeout;
    return result;
}

// --- the plugin ----------------------------------------------------------------------------

class HttpPlugin final : public Plugin {
public:
    explicit HttpPlugin(HttpOptions options) : m_state(std::make_shared<State>()) {
        static std::once_flag curl_ready;
        std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        m_state->options = std::move(options);
    }

    std::string_view name() const override { return "http"; }

    void invoke(AppHandle app, Invocation call) override {
        const auto command = call.command_name();
        if (command == "fetch") {
            fetch(app, std::move(call));
        } else if (command == "fetch_send") {
            send(app, std::move(call));
        } else if (command == "fetch_read_body") {
            read_body(app, std::move(call));
        } else if (command == "fetch_cancel") {
            cancel(std::move(call), false);
        } else if (command == "fetch_cancel_body") {
            cancel(std::move(call), true);
        } else {
            call.reject(json("unknown command " + call.command()));
        }
    }

private:
    // Shared with the tasks, which may outlive a call but not need the plugin object.
    struct State {
        HttpOptions options;
        std::mutex mutex;
        std::uint64_t next_id = 1;
        std::map<std::uint64_t, std::shared_ptr<Transfer>> requests;
        std::map<std::uint64_t, std::shared_ptr<Transfer>> responses;

        void release(const Transfer& transfer) {
            std::lock_guard lock(mutex);
            requests.erase(transfer.request_id);
            if (transfer.response_id) {
                responses.erase(*transfer.response_id);
            }
        }
    };

    void fetch(AppHandle app, Invocation call) {
        auto config = read_config(call);
        if (!config) {
            call.reject(config.error());
            return;
        }
        const auto& authority = app.context().access;
        if (!authority) {
            call.reject(json("url not allowed on the configured scope: " + config->url));
            return;
        }
        if (auto admitted = check_fetch_scope(*authority, call.scope_ids(), config->url); !admitted) {
            call.reject(admitted.error());
            return;
        }
        auto parsed = url::parse(config->url);
        if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) {
            call.reject(json("url scheme is not allowed: " + config->url));
            return;
        }
        // libcurl gets the URL exactly as the scope test read it, so both agree on the host.
        config->url = parsed->href();
        std::lock_guard lock(m_state->mutex);
        const auto id = m_state->next_id++;
        m_state->requests.emplace(id, std::make_shared<Transfer>(id, std::move(*config)));
        call.resolve(json(id));
    }

    std::shared_ptr<Transfer> find(bool response, std::uint64_t id) {
        std::lock_guard lock(m_state->mutex);
        auto& table = response ? m_state->responses : m_state->requests;
        auto found = table.find(id);
        return found == table.end() ? nullptr : found->second;
    }

    static std::string unknown(bool response, std::uint64_t id) {
        return std::string(response ? "unknown response id " : "unknown request id ") + std::to_string(id);
    }

    // Steps `transfer` on the runtime until `done` holds (under the transfer's lock), then runs
    // `reply` under the same lock.
    static void pump(AppHandle app, std::shared_ptr<Transfer> transfer, bool want_body,
                     std::function<void(Transfer&)> reply) {
        app.spawn([app, transfer = std::move(transfer), want_body, reply = std::move(reply)]() mutable {
            std::unique_lock lock(transfer->mutex);
            const auto ready = [&] {
                return transfer->finished || transfer->cancelled ||
                       (want_body ? transfer->body_offset < transfer->body.size() : transfer->head_done);
            };
            if (!ready()) {
                transfer->want_body = want_body;
                transfer->step();
            }
            if (ready()) {
                reply(*transfer);
                return;
            }
            lock.unlock();
            pump(app, std::move(transfer), want_body, std::move(reply));
        });
    }

    void send(AppHandle app, Invocation call) {
        auto id = read_id(call);
        if (!id) {
            call.reject(id.error());
            return;
        }
        auto transfer = find(false, *id);
        if (!transfer) {
            call.reject(json(unknown(false, *id)));
            return;
        }
        {
            std::lock_guard lock(transfer->mutex);
            if (transfer->send_started) {
                call.reject(json("request " + std::to_string(*id) + " was already sent"));
                return;
            }
            transfer->send_started = true;
            if (auto prepared = transfer->prepare(m_state->options); !prepared) {
                m_state->release(*transfer);
                call.reject(prepared.error());
                return;
            }
        }
        auto state = m_state;
        pump(app, transfer, false, [state, call = std::move(call)](Transfer& t) mutable {
            if (t.cancelled) {
                call.reject(json("request cancelled"));
                return;
            }
            if (t.finished && !t.failure.empty()) {
                state->release(t);
                call.reject(json(t.failure));
                return;
            }
            std::uint64_t rid = 0;
            {
                std::lock_guard lock(state->mutex);
                if (!state->requests.contains(t.request_id)) {
                    call.reject(json("request cancelled"));
                    return;
                }
                rid = state->next_id++;
                t.response_id = rid;
                state->responses.emplace(rid, state->requests.at(t.request_id));
            }
            call.resolve(t.head(rid));
        });
    }

    void read_body(AppHandle app, Invocation call) {
        auto id = read_id(call);
        if (!id) {
            call.reject(id.error());
            return;
        }
        auto transfer = find(true, *id);
        if (!transfer) {
            call.reject(json(unknown(true, *id)));
            return;
        }
        auto state = m_state;
        pump(app, transfer, true, [state, call = std::move(call)](Transfer& t) mutable {
            if (t.cancelled) {
                call.reject(json("request cancelled"));
                return;
            }
            if (t.body_offset < t.body.size()) {
                const auto take = std::min(max_chunk, t.body.size() - t.body_offset);
                const auto begin = t.body.begin() + static_cast<std::ptrdiff_t>(t.body_offset);
                std::vector<std::uint8_t> chunk(begin, begin + static_cast<std::ptrdiff_t>(take));
                t.body_offset += take;
                call.resolve(std::move(chunk));
                return;
            }
            state->release(t);
            if (!t.failure.empty()) {
                call.reject(json(t.failure));
            } else {
                call.resolve(std::vector<std::uint8_t>{});
            }
        });
    }

    void cancel(Invocation call, bool response) {
        auto id = read_id(call);
        if (!id) {
            call.reject(id.error());
            return;
        }
        auto transfer = find(response, *id);
        if (!transfer) {
            call.reject(json(unknown(response, *id)));
            return;
        }
        m_state->release(*transfer);
        transfer->wake();
        call.resolve(json(nullptr));
    }

    std::shared_ptr<State> m_state;
};

} // namespace

Result<> check_fetch_scope(const access::AccessAuthority& authority, std::span<const std::uint64_t> scope_ids,
                           std::string_view url_text) {
    auto scope = authority.converted_call_scope<UrlScope>(scope_ids, "http", convert_scope);
    if (!scope) {
        return fail(scope.error().message);
    }
    std::vector<const UrlScope*> parts;
    for (const auto& part : scope->command) {
        parts.push_back(part.get());
    }
    parts.push_back(scope->global.get());

    const auto refused = [&] {
        return fail("url not allowed on the configured scope: " + std::string(url_text));
    };
    auto parsed = url::parse(url_text);
    if (!parsed) {
        return refused();
    }
    for (const auto* part : parts) {
        for (const auto& pattern : part->deny) {
            if (pattern.test(*parsed)) {
                return refused();
            }
        }
    }
    for (const auto* part : parts) {
        for (const auto& pattern : part->allow) {
            if (pattern.test(*parsed)) {
                return {};
            }
        }
    }
    return refused();
}

std::unique_ptr<Plugin> make_http_plugin(HttpOptions options) {
    return std::make_unique<HttpPlugin>(std::move(options));
}

std::unique_ptr<Plugin> make_http_plugin() {
    return make_http_plugin(HttpOptions{});
}

} // namespace vonu::shell::plugins

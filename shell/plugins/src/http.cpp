// The "http" plugin: the page's requests to the product's own and partner hosts, made by libcurl
// after the call's scope admitted the URL.
//
// All transfers run on one thread of the plugin's own, on one curl multi handle (so one pool of
// connections), which sleeps until a socket, a timer or a page call needs it: page calls only
// change the tables and wake it, so a stalled server holds no worker of the async runtime.
// Requests belong to the page that made them: they are released when that page goes (navigation
// or window closed), and dropped when the page leaves them unsent, or their body unread, too long.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "vonu/shell/plugins/http_opener.hpp"
#include "vonu/shell/plugins/plugins.hpp"
#include "vonu/url/url.hpp"
#include "vonu/url/url_pattern.hpp"

namespace vonu::shell::plugins {
namespace {

using nlohmann::json;

// Lets a page make HTTP requests in steps. `fetch` checks the arguments and the call's URL scope,
// then files an unsent request under a new id. `fetch_send` queues it for the transfer loop, and
// the head of the final answer resolves that send call with a second id, for the response.
// `fetch_read_body` then takes the buffered body in chunks of at most max_chunk (64 KiB) bytes,
// until an empty chunk marks the end. Page calls and the loop share the Transfers tables under one
// mutex; the answers to waiting calls are collected as Replies and run after the lock is released.
// Each redirect ends its transfer and is rebuilt by Request::redirect_to, which checks the target
// against the same scope before the next transfer starts.
constexpr std::size_t max_chunk = 64 * 1024;
// Used when the page's config gives no maxRedirections; a page value of 0 turns following off,
// since on_header then never sets `following`.
constexpr long default_max_redirections = 20;
// Bytes of a body held for the page before the transfer stops reading from the server.
constexpr std::size_t pause_above = 1024 * 1024;
// Connections kept open for reuse once their requests are over.
constexpr long idle_connections = 16;
// Longest sleep of the transfer loop when nothing is due (it wakes for work anyway).
constexpr int idle_wait_ms = 60 * 1000;

// --- scope ---------------------------------------------------------------------------------

struct UrlScope {
    // URLs admitted by a scope; check_fetch_scope consults the deny lists of every part before any
    // allow list, so a deny match wins.
    std::vector<url::UrlPattern> allow;
    std::vector<url::UrlPattern> deny;
};

// Turns scope entries into URL patterns; each entry must be an object with a string `url`, and the
// first malformed entry or pattern fails the whole list, so a scope is never half-compiled.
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

// The conversion handed to the authority's converted_call_scope; allow is compiled before deny, so
// when both lists hold bad entries the error names the allow one.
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
    // Fallback status texts for head() when the status line carried no reason phrase; a status
    // missing from the table yields an empty text.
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

// Strips only space, tab, CR and LF from both ends; header lines arrive from libcurl with their
// line ending, which this removes.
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

// Accepts the HTTP token characters used for methods and header names: letters, digits and the
// listed symbols; an empty name fails.
bool is_token(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    return std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    });
}

// Refuses CR, LF and NUL so a value cannot end its header line early and start another; the
// explicit length 3 keeps the NUL in the set, where a plain literal would stop before it.
bool is_header_value(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// --- page headers --------------------------------------------------------------------------

std::string lower_case(std::string_view text) {
    // Goes through unsigned char so bytes above 127 are valid arguments to std::tolower.
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// The request headers that a browser's fetch keeps to itself: they describe the connection, the
// framing or the caller, which the HTTP client and not the page decides.
bool is_forbidden_header(std::string_view name, std::string_view value) {
    // Matched against the lowercased name, so `Content-Length` and `content-length` are both
    // refused; the proxy- and sec- prefixes are refused as whole families.
    static const std::vector<std::string_view> names = {
        "accept-charset", "accept-encoding", "access-control-request-headers", "access-control-request-method",
        "connection",     "content-length",  "cookie",                         "cookie2",
        "date",           "dnt",             "expect",                         "host",
        "keep-alive",     "origin",          "referer",                        "set-cookie",
        "te",             "trailer",         "transfer-encoding",              "upgrade",
        "via"};
    const auto lower = lower_case(name);
    if (std::ranges::find(names, lower) != names.end() || lower.starts_with("proxy-") || lower.starts_with("sec-")) {
        return true;
    }
    if (lower == "x-http-method" || lower == "x-http-method-override" || lower == "x-method-override") {
        // These carry a method past the client; the methods a browser never sends are refused here.
        std::string_view rest = value;
        // Each comma-separated method is trimmed and lowercased before the test, so a value such
        // as `GET, Trace` is refused because of its second item.
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const auto method = lower_case(trim(rest.substr(0, comma)));
            if (method == "connect" || method == "trace" || method == "track") {
                return true;
            }
            // Past the last comma the rest becomes empty and the loop ends.
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
    }
    return false;
}

// --- requests ------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;
using Replies = std::vector<std::function<void()>>;

// The page's request after read_config: method defaults to GET, an absent `data` means no body
// (unlike an empty one), and an unset connect_timeout_ms leaves libcurl's own connect timeout.
struct RequestConfig {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::vector<std::uint8_t>> data;
    long max_redirections = default_max_redirections;
    std::optional<long> connect_timeout_ms;
};

// Only moves forward: send() turns unsent into sending, and settle() turns sending into reading
// when it hands out the response id.
enum class Phase {
    unsent,  // made by `fetch`, waiting for `fetch_send`
    sending, // sent, waiting for the head of the final answer
    reading, // head delivered, the body is read by the page
};

// One request of a page and, once sent, its response. Every field is guarded by the plugin's
// state lock; the curl handle is touched only by the transfer loop's thread.
struct Request {
    // Built by Transfers::add, which then sets the unsent deadline.
    Request(std::uint64_t id, std::string owner, RequestConfig request_config,
            std::shared_ptr<access::AccessAuthority> access_authority, std::vector<std::uint64_t> scopes)
        : request_id(id), window(std::move(owner)), config(std::move(request_config)),
          authority(std::move(access_authority)), scope_ids(std::move(scopes)) {}
    // Not copyable: the destructor frees the curl handle and lists, so a copy would free them
    // twice.
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    // curl_slist_free_all does nothing on a null list, so lists that were never built need no
    // check.
    ~Request() {
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
        curl_slist_free_all(header_list);
        curl_slist_free_all(resolve_list);
        curl_slist_free_all(connect_list);
    }

    const std::uint64_t request_id;
    // Set by settle when the head is delivered; from then on the same Request is also in
    // m_responses under this id, which release removes.
    std::optional<std::uint64_t> response_id;
    // The window whose page made the request; only that page may use its ids.
    const std::string window;
    // The request as it is sent now: url, method, headers and body change with redirects.
    RequestConfig config;
    // Kept from the fetch call so every redirect target is checked against the same scope as the
    // first URL.
    const std::shared_ptr<access::AccessAuthority> authority;
    const std::vector<std::uint64_t> scope_ids;
    // Redirects followed so far, compared with config.max_redirections before each new one.
    long redirects = 0;

    Phase phase = Phase::unsent;
    // Set once by Transfers::release; later releases return at once, and drain never starts a
    // released request.
    bool released = false;
    // When the request is dropped unless the page acts: sends it, or reads from its body.
    std::optional<Clock::time_point> deadline;
    // The fetch_send call, answered by settle once head_done holds.
    std::optional<Invocation> head_call;
    // The one waiting fetch_read_body call; a second read is rejected while this is set.
    std::optional<Invocation> body_call;

    // Made by the first configure and reused across redirects through curl_easy_reset; freed by
    // close_transfer or transfer_done.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    curl_slist* connect_list = nullptr;
    // libcurl writes a message here on failure; transfer_done prefers it over curl_easy_strerror
    // when it is not empty.
    char error_buffer[CURL_ERROR_SIZE] = {};

    // Status of the answer being read, reset by on_header at each status line.
    long status = 0;
    std::string reason;
    bool has_location = false;
    std::vector<std::pair<std::string, std::string>> headers;
    // The send call may be answered: set by the blank line that ends a final head, by the first
    // body bytes, or when the transfer ends or fails.
    bool head_done = false;
    // The current answer is a redirect that is followed: its body is not the page's.
    bool following = false;
    // The transfer returned CURL_WRITEFUNC_PAUSE; drain resumes it once the page has read below
    // pause_above.
    bool paused = false;
    bool finished = false;
    // Non-empty when the request failed; settle rejects the waiting call with this text.
    std::string failure;
    std::vector<std::uint8_t> body;
    // Bytes of the body already handed to the page; buffered() is what remains after it, and
    // on_body empties the vector once all of it has been read.
    std::size_t body_offset = 0;

    std::size_t buffered() const { return body.size() - body_offset; }

    // Builds the JSON the send call resolves with: headers as [name, value] pairs in arrival
    // order, the status text from the status line or else the standard one, and the URL after any
    // redirects.
    json head(std::uint64_t rid) const {
        json list = json::array();
        for (const auto& [name, value] : headers) {
            list.push_back(json::array({name, value}));
        }
        std::string text = reason.empty() ? std::string(standard_reason(status)) : reason;
        return json{{"status", status}, {"statusText", text}, {"url", config.url}, {"headers", std::move(list)},
                    {"rid", rid}};
    }

    // Sets finished and head_done together, so the next settle rejects a waiting send call or ends
    // a body read with the failure.
    void set_failure(std::string error) {
        finished = true;
        head_done = true;
        failure = std::move(error);
    }

    // The message names the URL in effect, which after redirects is the last target.
    void fail_sending(std::string_view text) {
        set_failure("error sending request for url (" + config.url + "): " + std::string(text));
    }

    // Sets the curl handle up for the request as it stands (the first URL or a redirect's).
    Result<> configure(const HttpOptions& options) {
        if (easy == nullptr) {
            easy = curl_easy_init();
            if (easy == nullptr) {
                return fail("could not create an HTTP client");
            }
        } else {
            // A redirect reuses the handle; the reset clears every option of the previous URL
            // before they are set again.
            curl_easy_reset(easy);
        }
        curl_slist_free_all(header_list);
        header_list = nullptr;
        curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
        curl_easy_setopt(easy, CURLOPT_URL, config.url.c_str());
        // Keeps libcurl from using signals for its timeouts, which a program with several threads
        // needs.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // Only HTTP and HTTPS, so neither the first URL nor any redirect can switch libcurl to
        // another protocol.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are followed here, not by libcurl, so that each target passes the scope.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        // An empty string offers every encoding libcurl supports and makes it decode the body, so
        // the page gets decoded bytes; this is why accept-encoding is a forbidden header.
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
        // The head of a proxy's CONNECT answer is kept from on_header, so it is never taken for
        // the server's answer.
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Request::on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Request::on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        if (config.connect_timeout_ms) {
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, *config.connect_timeout_ms);
        }
        if (options.ca_file) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file->c_str());
        }
        if (resolve_list == nullptr) {
            for (const auto& entry : options.resolve) {
                resolve_list = curl_slist_append(resolve_list, entry.c_str());
            }
            for (const auto& entry : options.connect_to) {
                connect_list = curl_slist_append(connect_list, entry.c_str());
            }
        }
        // Host and connection overrides from the plugin options; the lists live as long as the
        // Request because libcurl reads them during each transfer.
        if (resolve_list != nullptr) {
            curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_list);
        }
        if (connect_list != nullptr) {
            curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_list);
        }

        const auto& method = config.method;
        const bool has_body = config.data.has_value();
        // A body always takes the POST-fields path, even with GET or HEAD: e.g. PUT with data of 3
        // bytes sets a size of 3 and CUSTOMREQUEST `PUT`.
        if (method == "GET" && !has_body) {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD" && !has_body) {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else {
            if (has_body || method == "POST") {
                // For an empty or absent body a pointer to one static byte goes with size 0, so
                // libcurl always has a body pointer.
                static const std::uint8_t nothing = 0;
                const auto* bytes = has_body && !config.data->empty() ? config.data->data() : &nothing;
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(has_body ? config.data->size() : 0));
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bytes);
            }
            // POST is libcurl's own method for POST fields; every other method, GET with a body
            // included, is named explicitly.
            if (method != "POST") {
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
            }
        }
        // libcurl would otherwise wait for "100 Continue" before large bodies.
        header_list = curl_slist_append(header_list, "Expect:");
        // Values were trimmed in read_config, so an empty value here means the page asked for an
        // empty header.
        for (const auto& [name, value] : config.headers) {
            // "Name;" is how libcurl is told to send a header with an empty value.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            header_list = curl_slist_append(header_list, line.c_str());
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
        return {};
    }

    // The answer that ended the transfer was a redirect to `target`: decides whether it is
    // followed and turns the request into the one sent there. Fails the request when not.
    bool redirect_to(const char* target) {
        // Cleared first: whatever follows, the answer that set it is over.
        following = false;
        if (target == nullptr) {
            fail_sending("the redirect has no usable Location");
            return false;
        }
        // With the default of 20, the 21st redirect fails here; a limit of 0 never reaches this
        // point, because on_header then does not set `following`.
        if (redirects >= config.max_redirections) {
            fail_sending("Maximum (" + std::to_string(config.max_redirections) + ") redirects followed");
            return false;
        }
        // The same text as a refused fetch, so the page cannot tell a refused redirect from a
        // refused first URL.
        const std::string refused = "url not allowed on the configured scope: " + std::string(target);
        auto from = url::parse(config.url);
        auto to = url::parse(target);
        // Refused when either URL fails to parse, the authority is missing, the redirect leaves
        // https for another scheme, or the target fails the call's scope.
        if (!from || !to || !authority || (from->scheme() == "https" && to->scheme() != "https") ||
            !check_fetch_scope(*authority, scope_ids, target)) {
            set_failure(refused);
            return false;
        }
        // What a browser's fetch does on a redirect: 301 and 302 turn POST into GET, 303 turns
        // everything but HEAD into GET, and a body dropped takes its headers with it.
        const bool to_get = ((status == 301 || status == 302) && config.method == "POST") ||
                            (status == 303 && config.method != "GET" && config.method != "HEAD");
        // For example POST answered by 302 becomes GET with no body and no content headers, while
        // PUT answered by 307 keeps its method and body.
        if (to_get) {
            config.method = "GET";
            config.data.reset();
            std::erase_if(config.headers, [](const auto& header) {
                const auto name = lower_case(header.first);
                return name == "content-encoding" || name == "content-language" || name == "content-location" ||
                       name == "content-type";
            });
        }
        // Credentials named for one origin are not handed to another.
        if (from->origin() != to->origin()) {
            std::erase_if(config.headers,
                          [](const auto& header) { return lower_case(header.first) == "authorization"; });
        }
        // The next transfer uses the target's normalized form.
        config.url = to->href();
        ++redirects;
        // Clears what the redirect answer left, so the next answer's head and body start empty.
        status = 0;
        reason.clear();
        headers.clear();
        has_location = false;
        body.clear();
        body_offset = 0;
        return true;
    }

    // libcurl calls this once per header line, status and blank lines included, for every answer
    // on the handle, interim ones too; it returns the full length, as any other value makes
    // libcurl abort the transfer.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
        auto* self = static_cast<Request*>(self_ptr);
        const std::size_t length = size * count;
        std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            // A new answer: an interim one or the final one.
            self->headers.clear();
            self->reason.clear();
            self->status = 0;
            self->has_location = false;
            // Skips the protocol word: for `HTTP/1.1 404 Not Found` the status becomes 404 and the
            // reason `Not Found`; for `HTTP/2 200` with no phrase the reason stays empty.
            auto rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
            auto code_end = rest.find(' ');
            auto code_text = trim(rest.substr(0, code_end));
            long status = 0;
            // Digits are read until the first other character, so a malformed code yields whatever
            // digits lead it, or 0.
            for (char c : code_text) {
                if (c < '0' || c > '9') {
                    break;
                }
                status = status * 10 + (c - '0');
            }
            self->status = status;
            if (code_end != std::string_view::npos) {
                self->reason = std::string(trim(rest.substr(code_end + 1)));
            }
            return length;
        }
        // The blank line ends a head. Interim 1xx heads are passed over, and a 3xx with Location
        // (when redirects are allowed) is marked to be followed, so its head is never delivered; a
        // 302 without Location is handed to the page as final.
        if (trim(line).empty()) {
            const bool interim = self->status >= 100 && self->status < 200;
            const bool redirect = self->status == 301 || self->status == 302 || self->status == 303 ||
                                  self->status == 307 || self->status == 308;
            self->following = redirect && self->has_location && self->config.max_redirections > 0;
            if (!interim && !self->following) {
                self->head_done = true;
            }
            return length;
        }
        // Lines without a colon are ignored.
        auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            return length;
        }
        auto name = std::string(trim(line.substr(0, colon)));
        auto value = std::string(trim(line.substr(colon + 1)));
        // Matched without regard to case; any Location header counts, even an empty one.
        if (lower_case(name) == "location") {
            self->has_location = true;
        }
        self->headers.emplace_back(std::move(name), std::move(value));
        return length;
    }

    // Appends body bytes for the page. Returning the length accepts them, while
    // CURL_WRITEFUNC_PAUSE stops the transfer; once drain resumes it with curl_easy_pause, libcurl
    // hands over the same bytes again.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
        auto* self = static_cast<Request*>(self_ptr);
        const std::size_t length = size * count;
        // A followed redirect's body is read and thrown away.
        if (self->following) {
            return length;
        }
        self->head_done = true;
        // Tested on what is held before this write, so the buffer can exceed pause_above by up to
        // one write: at 1 MiB less 1 byte, a 16 KiB write is still taken.
        if (self->buffered() >= pause_above) {
            // The page reads slower than the server sends: stop reading until it catches up.
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // Everything before was read: the vector is emptied instead of growing without bound, and
        // the new bytes start at offset 0.
        if (self->body_offset > 0 && self->buffered() == 0) {
            self->body.clear();
            self->body_offset = 0;
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        self->body.insert(self->body.end(), bytes, bytes + length);
        return length;
    }
};

// --- the transfer loop ---------------------------------------------------------------------

// All requests of the plugin: the tables of ids, and one thread that drives every transfer on
// one curl multi handle (one connection pool) and sleeps in curl_multi_poll until a socket, a
// timer, a deadline or a command from a page call needs it. Page calls never wait on the
// network; they change the tables under the lock and wake the loop.
class Transfers {
public:
    // Starts nothing; the multi handle and the thread appear on the first wake_locked.
    explicit Transfers(HttpOptions options) : m_options(std::move(options)) {}
    Transfers(const Transfers&) = delete;
    Transfers& operator=(const Transfers&) = delete;

    ~Transfers() { stop(); }

    const HttpOptions& options() const { return m_options; }

    // Sets m_stopping and wakes the loop, joins the thread outside the lock (the loop needs the
    // lock to see the flag), then detaches the running handles and clears every table; each
    // Request freed with the tables cleans up its own curl handle.
    void stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            if (m_multi != nullptr) {
                curl_multi_wakeup(m_multi);
            }
        }
        if (m_thread.joinable()) {
            m_thread.join();
        }
        std::lock_guard lock(m_mutex);
        // Only handles in m_running are attached to the multi handle, since start_transfer adds to
        // both together and the loop removes from both together.
        for (auto& [easy, request] : m_running) {
            curl_multi_remove_handle(m_multi, easy);
        }
        m_running.clear();
        m_requests.clear();
        m_responses.clear();
        m_to_close.clear();
        m_to_start.clear();
        if (m_multi != nullptr) {
            curl_multi_cleanup(m_multi);
            m_multi = nullptr;
        }
    }

    // Files an unsent request under a fresh id with the unsent_timeout deadline; the wake starts
    // the loop if needed, so the deadline is watched.
    std::uint64_t add(std::string window, RequestConfig config, std::shared_ptr<access::AccessAuthority> authority,
                      std::vector<std::uint64_t> scope_ids) {
        std::lock_guard lock(m_mutex);
        // Request ids and response ids come from this one counter, so no id is in both tables.
        const auto id = m_next_id++;
        auto request = std::make_shared<Request>(id, std::move(window), std::move(config), std::move(authority),
                                                 std::move(scope_ids));
        request->deadline = Clock::now() + m_options.unsent_timeout;
        m_requests.emplace(id, std::move(request));
        wake_locked();
        return id;
    }

    // Rejects an unknown or foreign id, or a second send. Otherwise the call waits in head_call
    // until settle answers it with the head or the failure, and the deadline is cleared, since a
    // sent request waits on the server rather than on the page.
    void send(std::uint64_t id, Invocation call) {
        std::lock_guard lock(m_mutex);
        auto request = find_locked(false, id, call);
        if (!request) {
            return;
        }
        if (request->phase != Phase::unsent) {
            call.reject(json("request " + std::to_string(id) + " was already sent"));
            return;
        }
        request->phase = Phase::sending;
        request->deadline.reset();
        request->head_call = std::move(call);
        m_to_start.push_back(request);
        wake_locked();
    }

    // Parks the call and settles at once, so bytes already buffered, or the end, are answered
    // without the loop. Clearing the deadline first means a read answered at once restarts the
    // unread timer at its full length.
    void read_body(std::uint64_t id, Invocation call) {
        Replies replies;
        {
            std::lock_guard lock(m_mutex);
            auto request = find_locked(true, id, call);
            if (!request) {
                return;
            }
            if (request->body_call) {
                call.reject(json("a read of response " + std::to_string(id) + " is already waiting"));
                return;
            }
            request->body_call = std::move(call);
            request->deadline.reset();
            settle(*request, replies);
            // The wake lets the loop resume a paused transfer now that the page has read below
            // pause_above.
            if (request->paused && request->buffered() < pause_above) {
                wake_locked();
            }
        }
        for (auto& reply : replies) {
            reply();
        }
    }

    // `response` picks the table: fetch_cancel takes a request id and fetch_cancel_body a response
    // id, and either one releases the whole request. The cancel call resolves before the
    // rejections of the cancelled calls run.
    void cancel(bool response, std::uint64_t id, Invocation call) {
        Replies replies;
        {
            std::lock_guard lock(m_mutex);
            auto request = find_locked(response, id, call);
            if (!request) {
                return;
            }
            release(request, replies);
            wake_locked();
        }
        call.resolve(json(nullptr));
        for (auto& reply : replies) {
            reply();
        }
    }

    // The page of `window` is gone: nothing it asked for is needed any more.
    void release_window(const std::string& window) {
        Replies replies;
        {
            std::lock_guard lock(m_mutex);
            // Collected first, since release erases from m_requests and cannot run while that map
            // is being walked.
            std::vector<std::shared_ptr<Request>> owned;
            for (const auto& [id, request] : m_requests) {
                if (request->window == window) {
                    owned.push_back(request);
                }
            }
            for (auto& request : owned) {
                release(request, replies);
            }
            wake_locked();
        }
        for (auto& reply : replies) {
            reply();
        }
    }

    // All requests, or those of one window's page.
    std::size_t open_requests(const std::string& window) {
        std::lock_guard lock(m_mutex);
        if (window.empty()) {
            return m_requests.size();
        }
        return static_cast<std::size_t>(std::ranges::count_if(
            m_requests, [&](const auto& entry) { return entry.second->window == window; }));
    }

private:
    // Makes the multi handle and starts the loop thread on first use. After stop it does nothing,
    // so no thread starts during shutdown; if curl_multi_init fails, nothing is woken and the next
    // call tries again.
    void wake_locked() {
        if (m_stopping) {
            return;
        }
        if (m_multi == nullptr) {
            m_multi = curl_multi_init();
            if (m_multi == nullptr) {
                return;
            }
            curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, idle_connections);
            // The thread uses `this`, so stop joins it before the members it reads are destroyed.
            m_thread = std::thread([self = this] { self->run(); });
        }
        curl_multi_wakeup(m_multi);
    }

    // The request `id` of the caller's own page, or none after rejecting the call.
    std::shared_ptr<Request> find_locked(bool response, std::uint64_t id, Invocation& call) {
        auto& table = response ? m_responses : m_requests;
        auto found = table.find(id);
        // The window test means one page cannot send, read or cancel another page's request by its
        // id; a foreign id gets the same message as an unknown one.
        if (found == table.end() || found->second->window != call.caller().window_label) {
            call.reject(json(std::string(response ? "unknown response id " : "unknown request id ") +
                             std::to_string(id)));
            return nullptr;
        }
        return found->second;
    }

    // By value: the caller's pointer may be the very entry of m_requests that this erases.
    void release(std::shared_ptr<Request> request, Replies& replies) {  // NOLINT(performance-unnecessary-value-param)
        if (request->released) {
            return;
        }
        request->released = true;
        m_requests.erase(request->request_id);
        if (request->response_id) {
            m_responses.erase(*request->response_id);
        }
        // Waiting send and read calls are rejected as cancelled, through replies, so the rejection
        // runs after the lock is released.
        for (auto* waiting : {&request->head_call, &request->body_call}) {
            if (*waiting) {
                replies.emplace_back([call = std::move(**waiting)]() mutable { call.reject(json("request cancelled")); });
                waiting->reset();
            }
        }
        // A request holding a handle is closed by the loop thread, which alone touches curl
        // handles; m_to_close keeps the Request alive until then.
        if (request->easy != nullptr) {
            m_to_close.push_back(request);
        }
    }

    // Answers the calls waiting on `request` whose condition now holds.
    void settle(Request& request, Replies& replies) {
        if (request.head_call && request.head_done) {
            auto call = std::move(*request.head_call);
            request.head_call.reset();
            if (request.finished && !request.failure.empty()) {
                auto failure = request.failure;
                // Released before the reply is queued, so the failed request leaves both tables
                // and its handle, if any, goes to m_to_close.
                release(m_requests.at(request.request_id), replies);
                replies.emplace_back([call, failure]() mutable { call.reject(json(failure)); });
                return;
            }
            // From here on the request is in both m_requests and m_responses, so either id can
            // cancel it.
            const auto rid = m_next_id++;
            request.response_id = rid;
            request.phase = Phase::reading;
            m_responses.emplace(rid, m_requests.at(request.request_id));
            replies.emplace_back([call, head = request.head(rid)]() mutable { call.resolve(head); });
        }
        if (request.phase == Phase::reading && request.body_call) {
            if (request.buffered() > 0) {
                auto call = std::move(*request.body_call);
                request.body_call.reset();
                // With 150 KiB buffered, three reads return 64, 64 and 22 KiB; a fourth waits
                // until more arrives or the transfer ends.
                const auto take = std::min(max_chunk, request.buffered());
                const auto begin = request.body.begin() + static_cast<std::ptrdiff_t>(request.body_offset);
                std::vector<std::uint8_t> chunk(begin, begin + static_cast<std::ptrdiff_t>(take));
                request.body_offset += take;
                replies.emplace_back([call, chunk = std::move(chunk)]() mutable { call.resolve(std::move(chunk)); });
            } else if (request.finished) {
                auto call = std::move(*request.body_call);
                request.body_call.reset();
                auto failure = request.failure;
                release(m_responses.at(*request.response_id), replies);
                replies.emplace_back([call, failure]() mutable {
                    if (failure.empty()) {
                        call.resolve(std::vector<std::uint8_t>{});
                    } else {
                        call.reject(json(failure));
                    }
                });
                return;
            }
        }
        // A reading request with no read waiting is dropped if the page does not read within
        // unread_timeout.
        if (request.phase == Phase::reading && !request.body_call && !request.deadline) {
            request.deadline = Clock::now() + m_options.unread_timeout;
        }
    }

    // Used for released requests: detaches and frees the handle and leaves the rest of the Request
    // as it is.
    void close_transfer(Request& request) {
        if (request.easy != nullptr) {
            curl_multi_remove_handle(m_multi, request.easy);
            m_running.erase(request.easy);
            // Its connection, when still good, goes back to the pool of the multi handle.
            curl_easy_cleanup(request.easy);
            request.easy = nullptr;
        }
    }

    // A failure is recorded on the request rather than returned, so the settle that follows
    // rejects the waiting send call.
    void start_transfer(const std::shared_ptr<Request>& request) {
        if (auto configured = request->configure(m_options); !configured) {
            request->set_failure(configured.error().message);
            return;
        }
        if (curl_multi_add_handle(m_multi, request->easy) != CURLM_OK) {
            request->set_failure("could not start the request");
            return;
        }
        m_running.emplace(request->easy, request);
    }

    // Work that page calls left for the loop.
    void drain(Replies& replies) {
        for (auto& request : std::exchange(m_to_close, {})) {
            close_transfer(*request);
        }
        for (auto& request : std::exchange(m_to_start, {})) {
            // A request cancelled after fetch_send but before this pass is skipped.
            if (!request->released) {
                start_transfer(request);
                settle(*request, replies);
            }
        }
        // Resumes paused transfers the page has drained below pause_above; on_body may pause them
        // again at once.
        for (auto& [easy, request] : m_running) {
            if (request->paused && request->buffered() < pause_above) {
                request->paused = false;
                curl_easy_pause(easy, CURLPAUSE_CONT);
            }
        }
    }

    // A followed redirect that passes redirect_to restarts on the same handle. A complete answer
    // marks the request finished, and a curl error becomes its failure. In every case but the
    // restart the handle is freed, and the waiting calls are answered by the loop's settle pass.
    void transfer_done(const std::shared_ptr<Request>& request, CURLcode code) {
        curl_multi_remove_handle(m_multi, request->easy);
        m_running.erase(request->easy);
        if (code == CURLE_OK && request->following) {
            char* target = nullptr;
            // libcurl resolves the Location against the current URL; the pointer stays null when
            // there is none it can use.
            curl_easy_getinfo(request->easy, CURLINFO_REDIRECT_URL, &target);
            if (request->redirect_to(target)) {
                start_transfer(request);
                return;
            }
        } else if (code == CURLE_OK) {
            request->finished = true;
            request->head_done = true;
        } else {
            request->fail_sending(request->error_buffer[0] != '\0' ? std::string(request->error_buffer)
                                                                    : curl_easy_strerror(code));
        }
        curl_easy_cleanup(request->easy);
        request->easy = nullptr;
    }

    // Each pass under the lock: honour stop, do the queued work, let curl move data, finish
    // completed transfers, settle every request and drop those past their deadline, close released
    // handles, and work out how long to sleep. Replies run after the lock is dropped, and
    // curl_multi_poll sleeps until a socket, the timeout or curl_multi_wakeup.
    void run() {
        for (;;) {
            Replies replies;
            int wait_ms = 0;
            {
                std::lock_guard lock(m_mutex);
                if (m_stopping) {
                    return;
                }
                drain(replies);
                int running = 0;
                curl_multi_perform(m_multi, &running);
                int left = 0;
                while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
                    if (message->msg != CURLMSG_DONE) {
                        continue;
                    }
                    auto found = m_running.find(message->easy_handle);
                    if (found != m_running.end()) {
                        auto request = found->second;
                        transfer_done(request, message->data.result);
                    }
                }
                // A copy, as settle and release may erase entries of m_requests during the walk.
                std::vector<std::shared_ptr<Request>> live;
                for (const auto& [id, request] : m_requests) {
                    live.push_back(request);
                }
                const auto now = Clock::now();
                std::optional<Clock::time_point> next;
                for (auto& request : live) {
                    settle(*request, replies);
                    if (request->released || !request->deadline) {
                        continue;
                    }
                    if (*request->deadline <= now) {
                        // Not sent, or its body not read, in time: the page has left it behind.
                        release(request, replies);
                    } else if (!next || *request->deadline < *next) {
                        next = request->deadline;
                    }
                }
                // Handles released during this pass, by deadlines or failed settles, are closed
                // now rather than on the next wake.
                for (auto& request : std::exchange(m_to_close, {})) {
                    close_transfer(*request);
                }
                long curl_wait = -1;
                curl_multi_timeout(m_multi, &curl_wait);
                // curl_multi_timeout gives -1 when curl has no timer due; the wait is then
                // idle_wait_ms, and it is never longer than that.
                wait_ms = curl_wait < 0 ? idle_wait_ms : static_cast<int>(std::min<long>(curl_wait, idle_wait_ms));
                if (next) {
                    // Rounded up so the loop does not wake just before the deadline and sleep
                    // again: a deadline 2.3 ms away gives 3 ms.
                    const auto until =
                        std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
                    wait_ms = std::min(wait_ms, static_cast<int>(std::max<long long>(until, 0)));
                }
            }
            for (auto& reply : replies) {
                reply();
            }
            // Polls outside the lock, so page calls can change the tables and call
            // curl_multi_wakeup meanwhile.
            curl_multi_poll(m_multi, nullptr, 0, wait_ms, nullptr);
        }
    }

    const HttpOptions m_options;
    std::mutex m_mutex;
    bool m_stopping = false;
    // Made on first use by wake_locked, freed by stop.
    CURLM* m_multi = nullptr;
    std::thread m_thread;
    std::uint64_t m_next_id = 1;
    // Every live request by request id, from add until release.
    std::map<std::uint64_t, std::shared_ptr<Request>> m_requests;
    // Requests whose head was delivered, by response id; the same objects as in m_requests.
    std::map<std::uint64_t, std::shared_ptr<Request>> m_responses;
    // Transfers attached to the multi handle, keyed by easy handle, for matching completion
    // messages to requests.
    std::map<CURL*, std::shared_ptr<Request>> m_running;
    // Sent requests waiting for the loop to start them.
    std::vector<std::shared_ptr<Request>> m_to_start;
    // Released requests whose handle the loop must still detach and free.
    std::vector<std::shared_ptr<Request>> m_to_close;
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

// Checks each field in turn and stops at the first bad one, naming it in the error; absent and
// null fields take the defaults.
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
    // The method is kept as written, case included, so configure does not treat `get` as GET.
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
            // Tested after the syntax check, so an invalid name gets the syntax error first.
            if (is_forbidden_header(name, value)) {
                return bad("headers", "the header `" + name + "` is set by the HTTP client, not by the page");
            }
            // Values are stored trimmed; duplicates and their order are kept.
            result.headers.emplace_back(std::move(name), std::string(trim(value)));
        }
    }
    if (config.contains("data") && !config["data"].is_null()) {
        const auto& data = config["data"];
        std::vector<std::uint8_t> bytes;
        // A string body is sent as its bytes; an array must hold integers from 0 to 255, so [104,
        // 105] sends two bytes.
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
    // Accepts 0 to INT_MAX; 0 is a value like any other, so maxRedirections 0 turns following off
    // and connectTimeout 0 is passed on to libcurl.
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
    // Only a given value replaces the default of 20.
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
    // curl_global_init runs once per process, however many plugins are made, and before this
    // plugin creates any handle.
    explicit HttpPlugin(HttpOptions options) {
        static std::once_flag curl_ready;
        std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        m_transfers = std::make_unique<Transfers>(std::move(options));
    }

    std::string_view name() const override { return "http"; }

    // `fetch` is decoded and checked here; the other four commands carry only an id and go to
    // Transfers.
    void invoke(AppHandle app, Invocation call) override {
        const auto command = call.command_name();
        if (command == "fetch") {
            fetch(app, std::move(call));
            return;
        }
        if (command != "fetch_send" && command != "fetch_read_body" && command != "fetch_cancel" &&
            command != "fetch_cancel_body") {
            call.reject(json("unknown command " + call.command()));
            return;
        }
        auto id = read_id(call);
        if (!id) {
            call.reject(id.error());
        } else if (command == "fetch_send") {
            m_transfers->send(*id, std::move(call));
        } else if (command == "fetch_read_body") {
            m_transfers->read_body(*id, std::move(call));
        } else {
            // fetch_cancel_body looks the id up among responses, fetch_cancel among requests.
            m_transfers->cancel(command == "fetch_cancel_body", *id, std::move(call));
        }
    }

    void on_page_gone(AppHandle /*app*/, const std::string& window_label) override {
        m_transfers->release_window(window_label);
    }

    std::size_t open_requests(const std::string& window) const { return m_transfers->open_requests(window); }

private:
    // The URL passes the scope before its scheme is checked, and a missing authority refuses with
    // the same text as a scope miss.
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
        const auto id =
            m_transfers->add(call.caller().window_label, std::move(*config), authority, call.scope_ids());
        // The page gets only the id; nothing is sent until fetch_send.
        call.resolve(json(id));
    }

    std::unique_ptr<Transfers> m_transfers;
};

} // namespace

// Gathers the command-specific scope parts and the global part, refuses any URL matched by a deny
// pattern of any part, and admits it only if some allow pattern matches. An unparsable URL, or no
// allow pattern at all, refuses; a URL matched by a global deny is refused even if a command allow
// matches it.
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

// Returns 0 for any plugin that is not this one, so callers need not know its type.
std::size_t open_http_requests(const Plugin& plugin, const std::string& window) {
    const auto* http = dynamic_cast<const HttpPlugin*>(&plugin);
    return http != nullptr ? http->open_requests(window) : 0;
}

// Uses default HttpOptions.
std::unique_ptr<Plugin> make_http_plugin() {
    return make_http_plugin(HttpOptions{});
}

} // namespace vonu::shell::plugins

/*
 * Sends envelopes over HTTP on one background thread per transport. send_envelope queues envelopes
 * under the shared State's mutex, up to a capacity. The sender thread takes them one at a time. It
 * holds an envelope back when every item's category is rate limited; otherwise it posts it through
 * a libcurl multi handle, so that a stop can break in, and reports the outcome to the envelope's
 * callback. Rate limits learned from responses stay in memory and, when a crash directory is set,
 * in a file that the next sender reads. flush waits on the idle condition. shutdown flushes, sets
 * stopping and abort, wakes the thread and joins it.
 */
#include "vonu/crash/http_transport.hpp"

#include "rate_limits.hpp"
#include "vonu/crash/version.hpp"

#include <curl/curl.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace vonu::crash {

struct HttpTransport::State {
    std::string url;
    std::string auth_header;
    std::string user_agent;
    std::optional<std::string> proxy;
    // The constructor raises any configured value below 1 to 1.
    std::size_t capacity = 30;
    bool debug = false;
    // Where running limits are kept across restarts; unset: only in memory.
    std::optional<std::filesystem::path> limits_file;

    struct Pending {
        Envelope envelope;
        SendCallback on_done;
    };

    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable idle;
    std::deque<Pending> queue;
    // True from the moment the sender pops an envelope until its callback has run, so flush never
    // sees an empty queue while a send is still under way.
    bool busy = false;
    // Makes the sender leave its loop and makes send_envelope refuse new work.
    bool stopping = false;
    // Set last, after the sender has dropped what was left and cleaned up its curl handles.
    bool finished = false;
    // Read by send_one without the mutex between polls, so a transfer in flight ends early.
    std::atomic<bool> abort{false};
    CURLM* multi = nullptr; // guarded by mutex for wake-ups; the sender thread owns it
    std::thread thread;

    // notify wakes a sender waiting for work, and curl_multi_wakeup breaks a curl_multi_poll. The
    // mutex matters because the sender sets multi to null under it before cleanup, so a wake-up
    // never reaches a freed handle.
    void wake() {
        work.notify_all();
        std::lock_guard lock(mutex);
        if (multi != nullptr) {
            curl_multi_wakeup(multi);
        }
    }
};

namespace {

using State = HttpTransport::State;

void log_debug(const State& state, const std::string& text) {
    if (state.debug) {
        std::fprintf(stderr, "[%s] %s\n", std::string(client_name).c_str(), text.c_str());
    }
}

// An empty callback is skipped, and exceptions from a callback are swallowed.
void notify(const SendCallback& on_done, SendResult result) noexcept {
    if (!on_done) {
        return;
    }
    try {
        on_done(result);
    } catch (...) {
        // A callback's failure is no reason to stop sending.
    }
}

// Live transports, so that process exit can stop their senders before the TLS library's exit
// handler frees state that a request in flight still uses. Never destroyed: exit handlers and
// static destructors may still reach it.
struct Registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<State>> states;
};

// Heap-allocated and never deleted, per the comment on Registry.
Registry& registry() {
    static auto* instance = new Registry;
    return *instance;
}

// The registry lock is released before any state's lock is taken. Every state waits against one
// shared deadline, so two slow senders still cost at most 250 ms in total rather than 500 ms.
void stop_senders_at_exit() {
    std::vector<std::shared_ptr<State>> alive;
    {
        std::lock_guard lock(registry().mutex);
        for (const auto& weak : registry().states) {
            if (auto state = weak.lock()) {
                alive.push_back(std::move(state));
            }
        }
    }
    for (const auto& state : alive) {
        {
            std::lock_guard lock(state->mutex);
            state->stopping = true;
        }
        state->abort = true;
        state->wake();
    }
    // Bounded: exit must not wait for the network.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    for (const auto& state : alive) {
        std::unique_lock lock(state->mutex);
        state->idle.wait_until(lock, deadline, [&] { return state->finished; });
    }
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // Registered after the TLS library's own handler, so it runs before it.
        std::atexit(stop_senders_at_exit);
    });
}

// A larger file is ignored as if it were absent.
constexpr std::size_t max_limits_file_size = 64 * 1024;

// A missing, oversized or non-regular file, or an error reading its size, yields empty limits
// rather than an error.
RateLimits load_limits(const std::optional<std::filesystem::path>& file) {
    const auto now = RateLimits::Clock::now();
    const auto wall_now = RateLimits::WallClock::now();
    if (!file) {
        return {};
    }
    std::error_code error;
    const auto size = std::filesystem::file_size(*file, error);
    if (error || size > max_limits_file_size || !std::filesystem::is_regular_file(*file, error)) {
        return {};
    }
    std::ifstream in(*file);
    std::ostringstream text;
    text << in.rdbuf();
    return RateLimits::from_text(text.str(), now, wall_now);
}

// Replaces the file in one rename, so a reader never sees half of it.
void save_limits(const State& state, const RateLimits& limits) {
    if (!state.limits_file) {
        return;
    }
    const std::string text = limits.to_text(RateLimits::Clock::now(), RateLimits::WallClock::now());
    const std::filesystem::path& file = *state.limits_file;
    // Empty text means no limit is worth keeping, so the old file is removed instead.
    if (text.empty()) {
        ::unlink(file.c_str());
        return;
    }
    std::error_code error;
    // Errors here are ignored; a failed open below is what gets logged.
    std::filesystem::create_directories(file.parent_path(), error);
    const std::string temporary = file.string() + ".tmp";
    // O_NOFOLLOW makes the open fail when the temporary path is a symbolic link, and the file is
    // readable only by its owner.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        log_debug(state, "could not keep the rate limits in " + file.string());
        return;
    }
    // A short write counts as a failure, and the temporary file is then removed.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        log_debug(state, "could not keep the rate limits in " + file.string());
    }
}

// Values of the two headers the rate limits need; each stays unset when the response lacks it.
struct Response {
    std::optional<std::string> rate_limits;
    std::optional<std::string> retry_after;
};

// Case-insensitive match of the name immediately followed by a colon, where `name` must be
// lowercase. For example, "Retry-After: 60" matches "retry-after", while "Retry-After : 60" does
// not, because the character after the name is a space.
bool starts_with_header(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
        if (a != name[i]) {
            return false;
        }
    }
    return true;
}

// Takes the text after the first colon with leading blanks and trailing CR, LF and spaces removed:
// "Retry-After:  60\r\n" gives "60".
std::string header_value(std::string_view line) {
    std::string_view value = line.substr(line.find(':') + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
        value.remove_suffix(1);
    }
    return std::string(value);
}

// Called by libcurl once per header line, the status line included. A later occurrence of a header
// overwrites an earlier one. Returning the full length tells libcurl the line was consumed.
extern "C" std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* response = static_cast<Response*>(user);
    const std::string_view line(data, size * count);
    if (starts_with_header(line, "x-sentry-rate-limits")) {
        response->rate_limits = header_value(line);
    } else if (starts_with_header(line, "retry-after")) {
        response->retry_after = header_value(line);
    }
    return size * count;
}

// The body is ignored, but the full length must be returned or libcurl aborts the transfer.
extern "C" std::size_t discard_body(char* /*data*/, std::size_t size, std::size_t count, void* /*user*/) {
    return size * count;
}

struct HeaderList {
    curl_slist* list = nullptr;
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_slist_free_all(list); }
    // When appending fails, the list keeps its earlier lines and only this header is missing.
    void add(const std::string& line) {
        if (curl_slist* grown = curl_slist_append(list, line.c_str())) {
            list = grown;
        }
    }
};

// Every choice that libcurl would otherwise take from the environment is made here, so that only
// the proxy variables read into the options change how the client connects.
void configure(CURL* easy, const State& state, const std::string& body, const HeaderList& headers,
               Response& response) {
    // libcurl keeps pointers to the body, header list and response, so send_one keeps them alive
    // until the handle is removed from the multi handle.
    curl_easy_setopt(easy, CURLOPT_URL, state.url.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, state.user_agent.c_str());
    // An empty string turns proxying off even when proxy environment variables are set.
    curl_easy_setopt(easy, CURLOPT_PROXY, state.proxy ? state.proxy->c_str() : "");
    // An empty list overrides any NO_PROXY value from the environment.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Stops libcurl from using signals for timeouts, which a multi-threaded process needs.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response);
}

// An envelope whose items are all rate limited is answered rate_limited without any network
// traffic; an empty envelope is always sent. The loop drives the transfer until no transfer is
// running. Between steps it polls for up to a second, checking abort before and after each poll,
// and wake() cuts a poll short.
SendResult send_one(State& state, CURL* easy, CURLM* multi, RateLimits& limits, const Envelope& envelope) {
    const auto now = RateLimits::Clock::now();
    const bool all_limited =
        std::all_of(envelope.items().begin(), envelope.items().end(),
                    [&](const auto& item) { return limits.is_limited(category_of(item.type()), now); });
    if (!envelope.items().empty() && all_limited) {
        log_debug(state, "envelope held back by a rate limit");
        return SendResult::rate_limited;
    }

    const std::string body = envelope.serialize(std::chrono::system_clock::now());
    HeaderList headers;
    headers.add("Content-Type: application/x-sentry-envelope");
    headers.add("X-Sentry-Auth: " + state.auth_header);
    headers.add("Expect:"); // no 100-continue round trip
    Response response;
    // Reset clears every option of the previous request before the new ones are set.
    curl_easy_reset(easy);
    configure(easy, state, body, headers, response);

    curl_multi_add_handle(multi, easy);
    CURLcode result = CURLE_OK;
    bool aborted = false;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            // A multi-handle failure is reported as an ordinary send failure.
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE) {
                    result = message->data.result;
                }
            }
            break;
        }
        if (state.abort) {
            aborted = true;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        if (state.abort) {
            aborted = true;
            break;
        }
    }
    // Read before the handle is removed; it stays 0 when no response arrived.
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(multi, easy);

    // A stopped send neither updates the rate limits nor saves them.
    if (aborted) {
        log_debug(state, "sending stopped");
        return SendResult::dropped;
    }
    if (result != CURLE_OK) {
        log_debug(state, std::string("sending failed: ") + curl_easy_strerror(result));
        return SendResult::failed;
    }
    limits.update(status, response.rate_limits, response.retry_after, RateLimits::Clock::now());
    // The file is rewritten only when the response carried a limits header or was a 429.
    if (response.rate_limits || status == 429) {
        save_limits(state, limits);
    }
    log_debug(state, "envelope sent, HTTP status " + std::to_string(status));
    // Statuses map as follows: 2xx is delivered, 429 is rate_limited, and any other 4xx is
    // rejected. Everything else, including 3xx (redirects are not followed) and 5xx, is failed.
    if (status >= 200 && status < 300) {
        return SendResult::delivered;
    }
    if (status == 429) {
        return SendResult::rate_limited;
    }
    if (status >= 400 && status < 500) {
        return SendResult::rejected;
    }
    return SendResult::failed;
}

void run_sender(const std::shared_ptr<State>& state) {
    // Process-directed signals belong to the program's own threads; SIGPIPE from a closed
    // connection must not end the process. Faults stay deliverable.
    sigset_t blocked;
    sigfillset(&blocked);
    for (const int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) {
        sigdelset(&blocked, fault);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    pthread_setname_np(pthread_self(), "crash-transport");

    // One easy handle is created per thread and reused for every request.
    CURL* easy = curl_easy_init();
    CURLM* multi = nullptr;
    {
        std::lock_guard lock(state->mutex);
        // If either handle is null, every envelope is reported failed, but callbacks still run.
        multi = state->multi;
    }
    // Loaded once when the sender starts; after that the limits live in memory.
    RateLimits limits = load_limits(state->limits_file);
    for (;;) {
        State::Pending pending;
        {
            std::unique_lock lock(state->mutex);
            // Stopping is checked before the queue, so envelopes still queued are not sent once a
            // stop is requested.
            state->work.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
            if (state->stopping) {
                break;
            }
            pending = std::move(state->queue.front());
            state->queue.pop_front();
            // Set in the same critical section as the pop; see busy.
            state->busy = true;
        }
        const SendResult result = easy != nullptr && multi != nullptr
                                      ? send_one(*state, easy, multi, limits, pending.envelope)
                                      : SendResult::failed;
        // Called without the lock held, so a callback may call send_envelope.
        notify(pending.on_done, result);
        {
            std::lock_guard lock(state->mutex);
            state->busy = false;
        }
        state->idle.notify_all();
    }

    // Whatever is still queued is reported dropped. Clearing multi under the lock keeps wake()
    // away from the handle before it is cleaned up.
    std::deque<State::Pending> left;
    {
        std::lock_guard lock(state->mutex);
        left.swap(state->queue);
        state->multi = nullptr;
    }
    for (auto& pending : left) {
        notify(pending.on_done, SendResult::dropped);
    }
    if (multi != nullptr) {
        curl_multi_cleanup(multi);
    }
    if (easy != nullptr) {
        curl_easy_cleanup(easy);
    }
    {
        std::lock_guard lock(state->mutex);
        state->finished = true;
    }
    state->idle.notify_all();
}

} // namespace

// An https DSN uses https_proxy and any other scheme uses http_proxy. An empty value means no
// proxy.
std::optional<std::string> proxy_for(const Dsn& dsn, const ClientOptions& options) {
    const auto& proxy = dsn.scheme() == "https" ? options.https_proxy : options.http_proxy;
    if (!proxy || proxy->empty()) {
        return std::nullopt;
    }
    return proxy;
}

// Without a DSN the URL stays empty, so send_envelope drops every envelope, though the thread
// still starts.
HttpTransport::HttpTransport(const ClientOptions& options) : m_state(std::make_shared<State>()) {
    init_curl_once();
    if (options.dsn) {
        m_state->url = options.dsn->envelope_url();
        m_state->auth_header =
            options.dsn->auth_header(std::string(client_name) + "/" + std::string(client_version));
        m_state->proxy = proxy_for(*options.dsn, options);
    }
    m_state->user_agent = options.user_agent;
    m_state->capacity = std::max<std::size_t>(options.transport_queue_capacity, 1);
    m_state->debug = options.debug;
    if (options.crash_directory) {
        m_state->limits_file = *options.crash_directory / std::string(rate_limits_file_name);
    }
    m_state->multi = curl_multi_init();
    {
        std::lock_guard lock(registry().mutex);
        auto& states = registry().states;
        // Expired entries are pruned here, so the registry does not grow as transports come and
        // go.
        std::erase_if(states, [](const auto& weak) { return weak.expired(); });
        states.push_back(m_state);
    }
    // The thread holds its own shared_ptr, so State lives until the sender returns even if the
    // transport object is gone first.
    m_state->thread = std::thread(run_sender, m_state);
}

HttpTransport::~HttpTransport() {
    // A zero timeout means queued envelopes are not waited for, and an in-flight transfer is
    // aborted.
    shutdown(std::chrono::milliseconds(0));
}

// Refuses work when stopping, when there is no URL, or when the queue is full; the callback then
// gets dropped on the caller's thread, outside the lock. With capacity 30 and 30 queued, the 31st
// is dropped; the envelope being sent no longer counts.
void HttpTransport::send_envelope(Envelope envelope, SendCallback on_done) {
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->stopping && !m_state->url.empty() && m_state->queue.size() < m_state->capacity) {
            m_state->queue.push_back({std::move(envelope), std::move(on_done)});
            m_state->work.notify_one();
            return;
        }
    }
    log_debug(*m_state, "envelope dropped: the queue is full or the transport stopped");
    notify(on_done, SendResult::dropped);
}

// True only when the queue is empty within the timeout. A finished sender ends the wait early, but
// the result is still true only if nothing is left queued.
bool HttpTransport::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_state->mutex);
    return m_state->idle.wait_for(lock, timeout, [&] {
        return (m_state->queue.empty() && !m_state->busy) || m_state->finished;
    }) && m_state->queue.empty();
}

bool HttpTransport::shutdown(std::chrono::milliseconds timeout) {
    const bool flushed = flush(timeout);
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->abort = true;
    m_state->wake();
    if (m_state->thread.joinable()) {
        // Called on the sender thread itself, for example from a callback, a join would wait on
        // its own thread forever, so the thread is detached.
        if (m_state->thread.get_id() == std::this_thread::get_id()) {
            m_state->thread.detach();
        } else {
            m_state->thread.join();
        }
    }
    return flushed;
}

} // namespace vonu::crash

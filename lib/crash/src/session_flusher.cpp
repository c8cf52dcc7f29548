/*
 * Runs a background thread that wakes every m_interval and hands queued session data to the
 * transport. enqueue only records data under the mutex. send_pending swaps the queues out, so
 * sending happens without holding the lock. stop sets m_stopping, wakes the thread and joins it,
 * then sends once more, so nothing queued before stop is left behind. Application mode sends one
 * session item per session id, at most 100 to an envelope; request mode sends one aggregates item
 * of counts per start minute.
 */
#include "session_flusher.hpp"

#include <pthread.h>
#include <signal.h>

namespace vonu::crash {
namespace {

constexpr std::size_t max_items_per_envelope = 100;

std::string start_minute(const Session& session) {
    using namespace std::chrono;
    // Buckets sessions by the minute they started: the first 16 characters of the rounded-down
    // timestamp text, then ":00Z".
    return format_timestamp(floor<minutes>(session.started)).substr(0, 16) + ":00Z";
}

} // namespace

SessionFlusher::SessionFlusher(std::shared_ptr<Transport> transport, const ClientOptions& options)
    : m_transport(std::move(transport)), m_dsn(options.dsn), m_mode(options.session_mode),
      m_interval(options.session_flush_interval), m_release(options.release.value_or("")),
      m_environment(options.environment) {
    // m_thread is declared last, so every member that run() reads is initialised before the thread
    // starts.
    m_thread = std::thread([this] { run(); });
}

SessionFlusher::~SessionFlusher() {
    stop();
}

void SessionFlusher::enqueue(const Session& session) {
    std::lock_guard lock(m_mutex);
    if (m_mode == SessionMode::application) {
        // Keyed by the hyphenated id, so repeated updates to one session collapse into the latest
        // before sending.
        auto [slot, inserted] = m_updates.try_emplace(session.sid.hyphenated(), session);
        if (!inserted) {
            // A later update replaces the pending one but must keep announcing the session's start.
            const bool init = slot->second.init;
            slot->second = session;
            slot->second.init = init || session.init;
        }
        return;
    }
    // An "ok" update adds no count, yet operator[] still creates the minute's bucket, which is
    // then sent with only its start.
    auto& aggregate = m_aggregates[start_minute(session)];
    switch (session.status) {
    case SessionStatus::ok:
        break;
    case SessionStatus::exited:
        (session.errors > 0 ? aggregate.errored : aggregate.exited) += 1;
        break;
    case SessionStatus::crashed:
        aggregate.crashed += 1;
        break;
    case SessionStatus::abnormal:
        aggregate.abnormal += 1;
        break;
    }
}

void SessionFlusher::flush() {
    send_pending();
}

void SessionFlusher::stop() {
    {
        std::lock_guard lock(m_mutex);
        // A second call returns at once, so the destructor after an explicit stop does nothing
        // more.
        if (m_stopping) {
            return;
        }
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        // A thread cannot join itself (join would throw), so a stop from the flusher's own thread
        // detaches it instead.
        if (m_thread.get_id() == std::this_thread::get_id()) {
            m_thread.detach();
        } else {
            m_thread.join();
        }
    }
    // This final send runs on the caller's thread and picks up anything the loop did not send.
    send_pending();
}

void SessionFlusher::run() {
    // Blocks every signal except the synchronous fault signals, so asynchronous signals are
    // delivered to other threads while a fault on this thread still reaches its handlers.
    sigset_t blocked;
    sigfillset(&blocked);
    for (const int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) {
        sigdelset(&blocked, fault);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    pthread_setname_np(pthread_self(), "crash-sessions");

    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        // Waits out the interval, or wakes early on stop; the predicate guards against spurious
        // wakeups.
        m_wake.wait_for(lock, m_interval, [this] { return m_stopping; });
        if (m_stopping) {
            break;
        }
        // Unlocks while sending, so enqueue and stop are not held up by the transport.
        lock.unlock();
        send_pending();
        lock.lock();
    }
}

void SessionFlusher::send_pending() {
    std::map<std::string, Session> updates;
    std::map<std::string, Aggregate> aggregates;
    {
        std::lock_guard lock(m_mutex);
        // Swapping empties the shared queues under the lock; anything enqueued during sending goes
        // in the next round.
        updates.swap(m_updates);
        aggregates.swap(m_aggregates);
    }
    if (!updates.empty()) {
        Envelope envelope = Envelope::for_sessions(m_dsn);
        for (const auto& [sid, session] : updates) {
            // For example, 250 pending sessions go out as envelopes of 100, 100 and 50.
            if (envelope.items().size() == max_items_per_envelope) {
                m_transport->send_envelope(std::move(envelope));
                envelope = Envelope::for_sessions(m_dsn);
            }
            envelope.add_session(session);
        }
        m_transport->send_envelope(std::move(envelope));
    }
    if (!aggregates.empty()) {
        nlohmann::json buckets = nlohmann::json::array();
        for (const auto& [minute, counts] : aggregates) {
            nlohmann::json bucket = {{"started", minute}};
            const std::pair<const char*, std::uint64_t> fields[] = {
                {"exited", counts.exited},
                {"errored", counts.errored},
                {"crashed", counts.crashed},
                {"abnormal", counts.abnormal},
            };
            for (const auto& [name, count] : fields) {
                // Zero counts are left out of the bucket.
                if (count > 0) {
                    bucket[name] = count;
                }
            }
            buckets.push_back(std::move(bucket));
        }
        nlohmann::json attrs = {{"release", m_release}};
        if (m_environment) {
            attrs["environment"] = *m_environment;
        }
        Envelope envelope = Envelope::for_sessions(m_dsn);
        // The replace handler makes dump substitute invalid UTF-8 in strings instead of throwing.
        envelope.add_item(
            "sessions", nlohmann::json{{"aggregates", std::move(buckets)}, {"attrs", std::move(attrs)}}.dump(
                            -1, ' ', false, nlohmann::json::error_handler_t::replace));
        m_transport->send_envelope(std::move(envelope));
    }
}

} // namespace vonu::crash

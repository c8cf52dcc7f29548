// The client: turns captures into events, runs the integrations and hands envelopes to the
// transport.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include "vonu/crash/event.hpp"
#include "vonu/crash/integration.hpp"
#include "vonu/crash/options.hpp"
#include "vonu/crash/session.hpp"
#include "vonu/crash/transport.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace vonu::crash {

class SessionFlusher;

class Client {
public:
    // Sets up the integrations in order, then (with a DSN) starts the transport and the session
    // flusher, then lets the integrations act on the started client.
    explicit Client(ClientOptions options);
    // Closes the client (bounded by the shutdown timeout).
    ~Client();

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const ClientOptions& options() const noexcept { return m_options; }
    // False without a DSN, and after close.
    bool is_enabled() const;
    // Names of the integrations in the order they run.
    std::vector<std::string> integration_names() const;

    // Completes, processes and queues the event; returns its id, or nothing when it was dropped.
    // `on_sent` learns what became of it.
    std::optional<Uuid> capture_event(Event event, SendCallback on_sent = {});
    std::optional<Uuid> capture_message(std::string_view text, Level level);
    void add_breadcrumb(Breadcrumb breadcrumb);

    // Starts a session (sessions need a release); ends the running one first.
    void start_session();
    void end_session(SessionStatus status = SessionStatus::exited);

    // Sends what is pending and waits at most `timeout`. True when everything went out.
    bool flush(std::chrono::milliseconds timeout);
    // Ends the session, flushes (at most `timeout`) and stops the background threads. Idempotent.
    bool close(std::chrono::milliseconds timeout);

private:
    void debug_log(std::string_view text) const;
    void update_session_for(const Event& event);

    ClientOptions m_options;
    std::vector<std::shared_ptr<Integration>> m_integrations;
    std::shared_ptr<Transport> m_transport;
    std::unique_ptr<SessionFlusher> m_session_flusher;

    mutable std::mutex m_mutex;
    bool m_closed = false;
    std::deque<Breadcrumb> m_breadcrumbs;
    std::optional<Session> m_session;
};

} // namespace vonu::crash

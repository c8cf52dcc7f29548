/*
 * Implements the client. Construction wires up the integrations, the transport and the session
 * flusher. capture_event fills in defaults, copies the breadcrumb buffer, then runs integrations,
 * before_send and sampling in that order, updates the session and hands an envelope to the
 * transport. One mutex guards the closed flag, the breadcrumbs and the current session. Without a
 * transport every capture is dropped; close ends the session, stops the flusher and shuts the
 * transport down, and the destructor calls it with the shutdown timeout.
 */
#include "vonu/crash/client.hpp"

#include "session_flusher.hpp"
#include "vonu/crash/http_transport.hpp"
#include "vonu/crash/version.hpp"

#include <cstdio>
#include <random>

namespace vonu::crash {
namespace {

// Rates at or above 1 and at or below 0 skip the generator. Otherwise a uniform draw in [0, 1)
// below the rate keeps the event, so 0.25 keeps about one in four. The engine is thread_local, so
// concurrent captures never share generator state.
bool sampled_in(double rate) {
    if (rate >= 1.0) {
        return true;
    }
    if (rate <= 0.0) {
        return false;
    }
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine) < rate;
}

// Only a mechanism that explicitly says handled == false counts; an unset handled does not make
// the event unhandled.
bool is_unhandled(const Event& event) {
    for (const auto& exception : event.exceptions) {
        if (exception.mechanism && exception.mechanism->handled == false) {
            return true;
        }
    }
    return false;
}

} // namespace

Client::Client(ClientOptions options) : m_options(std::move(options)) {
    // Defaults come first, then the caller's integrations. setup runs on each before the transport
    // exists, so it can still change the options the transport is built from.
    if (m_options.default_integrations) {
        m_integrations = default_integrations();
    }
    m_integrations.insert(m_integrations.end(), m_options.integrations.begin(), m_options.integrations.end());
    for (const auto& integration : m_integrations) {
        integration->setup(m_options);
    }
    // A custom factory sees the options after setup. If it returns null, the client stays
    // disabled, just as with no DSN.
    if (m_options.dsn) {
        m_transport =
            m_options.transport ? m_options.transport(m_options) : std::make_shared<HttpTransport>(m_options);
    }
    if (m_transport) {
        m_session_flusher = std::make_unique<SessionFlusher>(m_transport, m_options);
        debug_log("client started for " + m_options.dsn->envelope_url());
    } else {
        debug_log("no DSN: the client is disabled");
    }
    // This runs even for a disabled client.
    for (const auto& integration : m_integrations) {
        integration->on_client_started(*this);
    }
}

Client::~Client() {
    close(m_options.shutdown_timeout);
}

bool Client::is_enabled() const {
    std::lock_guard lock(m_mutex);
    return !m_closed && m_transport != nullptr;
}

std::vector<std::string> Client::integration_names() const {
    std::vector<std::string> names;
    names.reserve(m_integrations.size());
    for (const auto& integration : m_integrations) {
        names.emplace_back(integration->name());
    }
    return names;
}

void Client::debug_log(std::string_view text) const {
    if (m_options.debug) {
        std::fprintf(stderr, "[%s] %.*s\n", std::string(client_name).c_str(), static_cast<int>(text.size()),
                     text.data());
    }
}

// Every early exit reports its reason to on_sent; otherwise on_sent travels with the envelope to
// the transport. An id is returned only when the envelope is handed off.
std::optional<Uuid> Client::capture_event(Event event, SendCallback on_sent) {
    auto drop = [&on_sent](SendResult why) -> std::optional<Uuid> {
        if (on_sent) {
            on_sent(why);
        }
        return std::nullopt;
    };
    if (!is_enabled()) {
        return drop(SendResult::dropped);
    }
    if (event.event_id.is_nil()) {
        event.event_id = Uuid::random();
    }
    if (!event.timestamp) {
        event.timestamp = std::chrono::system_clock::now();
    }
    if (!event.release) {
        event.release = m_options.release;
    }
    if (!event.environment) {
        event.environment = m_options.environment;
    }
    if (!event.server_name) {
        event.server_name = m_options.server_name;
    }
    {
        std::lock_guard lock(m_mutex);
        // An event that brings its own breadcrumbs keeps them; only an empty list gets a snapshot
        // of the client's, taken under the lock.
        if (event.breadcrumbs.empty()) {
            event.breadcrumbs.assign(m_breadcrumbs.begin(), m_breadcrumbs.end());
        }
    }
    // This overwrites any sdk the caller set.
    event.sdk = SdkInfo{std::string(client_name), std::string(client_version), integration_names()};

    // Integrations see the event before before_send, and sampling comes last, so a sampled-out
    // event has still passed through both hooks.
    for (const auto& integration : m_integrations) {
        if (!integration->process_event(event, m_options)) {
            debug_log("event dropped by an integration");
            return drop(SendResult::filtered);
        }
    }
    if (m_options.before_send) {
        auto kept = m_options.before_send(std::move(event));
        if (!kept) {
            debug_log("event dropped by before_send");
            return drop(SendResult::filtered);
        }
        event = std::move(*kept);
    }
    if (!sampled_in(m_options.sample_rate)) {
        debug_log("event sampled out");
        return drop(SendResult::filtered);
    }
    // Sessions count only events that are actually sent.
    update_session_for(event);

    const Uuid id = event.event_id;
    m_transport->send_envelope(Envelope::from_event(event, m_options.dsn), std::move(on_sent));
    return id;
}

std::optional<Uuid> Client::capture_message(std::string_view text, Level level) {
    Event event;
    event.message = std::string(text);
    event.level = level;
    return capture_event(std::move(event));
}

void Client::add_breadcrumb(Breadcrumb breadcrumb) {
    // Zero disables breadcrumbs entirely, and before_breadcrumb is not even called. The hook
    // itself runs outside the lock.
    if (m_options.max_breadcrumbs == 0) {
        return;
    }
    if (m_options.before_breadcrumb) {
        auto kept = m_options.before_breadcrumb(std::move(breadcrumb));
        if (!kept) {
            return;
        }
        breadcrumb = std::move(*kept);
    }
    std::lock_guard lock(m_mutex);
    m_breadcrumbs.push_back(std::move(breadcrumb));
    // With max 100, the 101st push drops the oldest, at the front.
    while (m_breadcrumbs.size() > m_options.max_breadcrumbs) {
        m_breadcrumbs.pop_front();
    }
}

void Client::update_session_for(const Event& event) {
    std::lock_guard lock(m_mutex);
    if (!m_session || !m_session_flusher) {
        return;
    }
    const bool unhandled = is_unhandled(event);
    // Only unhandled events, or events at error or fatal level, count against the session.
    if (!unhandled && event.level != Level::error && event.level != Level::fatal) {
        return;
    }
    m_session->errors += 1;
    if (unhandled) {
        m_session->status = SessionStatus::crashed;
    }
    m_session->timestamp = std::chrono::system_clock::now();
    m_session_flusher->enqueue(*m_session);
    m_session->init = false;
    // A crash ends the session. Later errors touch no session until start_session runs again.
    if (unhandled) {
        m_session.reset();
    }
}

void Client::start_session() {
    // Any running session is ended first, and a release is required. The first update goes out
    // with init true; init is then cleared, so later updates of this session go without it.
    end_session();
    std::lock_guard lock(m_mutex);
    if (m_closed || !m_session_flusher || !m_options.release) {
        return;
    }
    Session session;
    session.release = *m_options.release;
    session.environment = m_options.environment;
    m_session_flusher->enqueue(session);
    session.init = false;
    m_session = std::move(session);
}

void Client::end_session(SessionStatus status) {
    std::lock_guard lock(m_mutex);
    if (!m_session || !m_session_flusher) {
        return;
    }
    // A requested ok becomes exited; crashed and abnormal pass through unchanged.
    m_session->status = status == SessionStatus::ok ? SessionStatus::exited : status;
    m_session->timestamp = std::chrono::system_clock::now();
    m_session_flusher->enqueue(*m_session);
    m_session.reset();
}

bool Client::flush(std::chrono::milliseconds timeout) {
    if (!m_transport) {
        return true;
    }
    // Pending session updates are pushed to the transport first, so the transport flush covers
    // them.
    if (m_session_flusher) {
        m_session_flusher->flush();
    }
    return m_transport->flush(timeout);
}

bool Client::close(std::chrono::milliseconds timeout) {
    // end_session runs before the closed check. closed is set under the lock, so concurrent
    // captures see it through is_enabled. The flusher stops before the transport shuts down, since
    // the transport drops envelopes after shutdown.
    end_session();
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            return true;
        }
        m_closed = true;
    }
    if (!m_transport) {
        return true;
    }
    if (m_session_flusher) {
        m_session_flusher->stop();
    }
    return m_transport->shutdown(timeout);
}

} // namespace vonu::crash

/*
 * Keeps one process-wide client behind a mutex. The free capture, breadcrumb and flush functions
 * forward to whichever client is installed at the time of the call, and do nothing when none is.
 * ClientGuard installs a client and may start a session; on release it uninstalls the client only
 * if it is still the installed one, then closes it.
 */
#include "vonu/crash/crash.hpp"

#include <mutex>

namespace vonu::crash {
namespace {

// Never destroyed: threads and exit handlers may report while static destructors run, and the
// installed client is meant to live until the process ends.
struct Slot {
    std::mutex mutex;
    std::shared_ptr<Client> client;
};

Slot& slot() {
    static auto* instance = new Slot;
    return *instance;
}

} // namespace

// Returns the client that was installed before, which may be null.
std::shared_ptr<Client> install_client(std::shared_ptr<Client> client) {
    std::lock_guard lock(slot().mutex);
    std::swap(slot().client, client);
    return client;
}

// The copy taken under the lock keeps the client alive for the caller even if another client
// replaces it.
std::shared_ptr<Client> current_client() {
    std::lock_guard lock(slot().mutex);
    return slot().client;
}

std::optional<Uuid> capture_message(std::string_view text, Level level) {
    if (auto client = current_client()) {
        return client->capture_message(text, level);
    }
    return std::nullopt;
}

std::optional<Uuid> capture_event(Event event) {
    if (auto client = current_client()) {
        return client->capture_event(std::move(event));
    }
    return std::nullopt;
}

void add_breadcrumb(Breadcrumb breadcrumb) {
    if (auto client = current_client()) {
        client->add_breadcrumb(std::move(breadcrumb));
    }
}

bool flush(std::chrono::milliseconds timeout) {
    if (auto client = current_client()) {
        return client->flush(timeout);
    }
    // With no client installed there is nothing to wait for.
    return true;
}

ClientGuard::ClientGuard(std::shared_ptr<Client> client) : m_client(std::move(client)) {
    if (!m_client) {
        return;
    }
    install_client(m_client);
    if (m_client->options().auto_session_tracking &&
        m_client->options().session_mode == SessionMode::application) {
        m_client->start_session();
    }
}

ClientGuard::~ClientGuard() {
    release();
}

ClientGuard& ClientGuard::operator=(ClientGuard&& other) noexcept {
    if (this != &other) {
        // Releases the client held so far before taking the other guard's client.
        release();
        m_client = std::move(other.m_client);
    }
    return *this;
}

void ClientGuard::release() {
    if (!m_client) {
        return;
    }
    {
        std::lock_guard lock(slot().mutex);
        // Cleared only if still installed, so a guard never removes a client installed after its
        // own.
        if (slot().client == m_client) {
            slot().client.reset();
        }
    }
    m_client->close(m_client->options().shutdown_timeout);
    m_client.reset();
}

ClientGuard init(ClientOptions options) {
    apply_environment_defaults(options);
    return ClientGuard(std::make_shared<Client>(std::move(options)));
}

} // namespace vonu::crash

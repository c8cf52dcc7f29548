// The process-wide client, and reporting through it from anywhere.
//
// Thread-safety: every function here may be called from any thread.
#pragma once

#include "vonu/crash/client.hpp"
#include "vonu/crash/event.hpp"
#include "vonu/crash/level.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace vonu::crash {

// Makes `client` the one every report goes through (nullptr: none). Returns the one it replaces.
std::shared_ptr<Client> install_client(std::shared_ptr<Client> client);
std::shared_ptr<Client> current_client();

// Send through the installed client; do nothing when none is installed.
std::optional<Uuid> capture_message(std::string_view text, Level level);
std::optional<Uuid> capture_event(Event event);
void add_breadcrumb(Breadcrumb breadcrumb);
bool flush(std::chrono::milliseconds timeout);

// Keeps a client installed for its lifetime. Creating it installs the client (and starts a session
// when the client tracks sessions automatically); destroying it uninstalls the client, if it is
// still the installed one, and closes it within the shutdown timeout.
class ClientGuard {
public:
    explicit ClientGuard(std::shared_ptr<Client> client);
    ~ClientGuard();

    ClientGuard(ClientGuard&& other) noexcept = default;
    ClientGuard& operator=(ClientGuard&& other) noexcept;
    ClientGuard(const ClientGuard&) = delete;
    ClientGuard& operator=(const ClientGuard&) = delete;

    const std::shared_ptr<Client>& client() const noexcept { return m_client; }

private:
    void release();

    std::shared_ptr<Client> m_client;
};

// Fills unset options from the environment, creates the client and installs it.
[[nodiscard]] ClientGuard init(ClientOptions options);

} // namespace vonu::crash

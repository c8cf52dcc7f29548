// The client's own transport: HTTP(S) POSTs of envelopes to the ingest endpoint that the DSN names,
// made by one background thread from a bounded queue.
#pragma once

#include "vonu/crash/options.hpp"
#include "vonu/crash/transport.hpp"

#include <memory>
#include <optional>
#include <string>

namespace vonu::crash {

// The proxy for requests to `dsn`: the HTTPS proxy for an https endpoint, the HTTP proxy otherwise;
// none when the matching option is unset or empty.
std::optional<std::string> proxy_for(const Dsn& dsn, const ClientOptions& options);

class HttpTransport final : public Transport {
public:
    // Starts the sending thread. `options.dsn` must be set.
    explicit HttpTransport(const ClientOptions& options);
    ~HttpTransport() override;

    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    void send_envelope(Envelope envelope, SendCallback on_done = {}) override;
    bool flush(std::chrono::milliseconds timeout) override;
    bool shutdown(std::chrono::milliseconds timeout) override;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace vonu::crash

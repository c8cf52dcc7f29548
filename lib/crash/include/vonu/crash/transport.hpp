// How envelopes leave the process.
#pragma once

#include "vonu/crash/envelope.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace vonu::crash {

struct ClientOptions;

enum class SendResult {
    delivered,    // the ingest endpoint accepted it
    rejected,     // the endpoint refused it for good (4xx other than 429): sending again will not help
    failed,       // network or server error: it may succeed later
    rate_limited, // the endpoint asked us to wait, or a known limit was still running
    dropped,      // never sent: the client was closed, the queue was full or the transport stopped
    filtered,     // the client chose not to send it: sampling, before_send or an integration
};

// Called once per envelope on the transport's own thread (or on the caller's thread when the envelope
// is dropped at once). Must not block.
using SendCallback = std::function<void(SendResult)>;

class Transport {
public:
    virtual ~Transport() = default;

    // Queues an envelope for sending. Never waits for the network; drops the envelope when the
    // queue is full. Thread-safe.
    virtual void send_envelope(Envelope envelope, SendCallback on_done = {}) = 0;
    // Waits until everything queued so far has been handled, at most `timeout`. True when it was.
    virtual bool flush(std::chrono::milliseconds timeout) = 0;
    // Flushes (at most `timeout`), then stops the sender; later envelopes are dropped. Idempotent.
    virtual bool shutdown(std::chrono::milliseconds timeout) = 0;
};

using TransportFactory = std::function<std::shared_ptr<Transport>(const ClientOptions&)>;

} // namespace vonu::crash

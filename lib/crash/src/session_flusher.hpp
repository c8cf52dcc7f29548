// The client's second background thread: collects session updates and sends them at an interval,
// on flush and on stop. In application mode each session's latest update is sent as it is; in
// request mode sessions are counted per minute of their start and sent as aggregates.
#pragma once

#include "vonu/crash/dsn.hpp"
#include "vonu/crash/options.hpp"
#include "vonu/crash/session.hpp"
#include "vonu/crash/transport.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vonu::crash {

class SessionFlusher {
public:
    SessionFlusher(std::shared_ptr<Transport> transport, const ClientOptions& options);
    // Stops the thread after handing what is pending to the transport.
    ~SessionFlusher();

    SessionFlusher(const SessionFlusher&) = delete;
    SessionFlusher& operator=(const SessionFlusher&) = delete;

    void enqueue(const Session& session);
    // Hands what is pending to the transport now.
    void flush();
    void stop();

private:
    struct Aggregate {
        std::uint64_t exited = 0;
        std::uint64_t errored = 0;
        std::uint64_t crashed = 0;
        std::uint64_t abnormal = 0;
    };

    void run();
    void send_pending();

    std::shared_ptr<Transport> m_transport;
    std::optional<Dsn> m_dsn;
    SessionMode m_mode;
    std::chrono::milliseconds m_interval;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::map<std::string, Session> m_updates;      // application mode, by session id
    std::map<std::string, Aggregate> m_aggregates; // request mode, by start minute
    std::string m_release;
    std::optional<std::string> m_environment;
    std::thread m_thread;
};

} // namespace vonu::crash

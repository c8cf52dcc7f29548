#include <vonu/crash/http_transport.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback port whose connections the kernel completes but nobody ever answers.
class SilentListener {
public:
    SilentListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd, 16);
        socklen_t size = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(m_fd); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    std::uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

TEST(CrashHttpTransport, QueueIsBoundedAndSendingNeverWaitsForTheNetwork) {
    SilentListener silent;
    vonu::crash::ClientOptions options{
        .dsn = vonu::crash::parse_dsn("http://key@127.0.0.1:" + std::to_string(silent.port()) + "/1").value(),
        .transport_queue_capacity = 2,
    };
    vonu::crash::HttpTransport transport(options);

    std::mutex mutex;
    std::vector<vonu::crash::SendResult> results;
    const auto started = Clock::now();
    for (int i = 0; i < 6; ++i) {
        vonu::crash::Event event;
        event.message = "queued " + std::to_string(i);
        transport.send_envelope(vonu::crash::Envelope::from_event(event, options.dsn),
                                [&](vonu::crash::SendResult r) {
                                    std::lock_guard lock(mutex);
                                    results.push_back(r);
                                });
    }
    // Hang guard only: queuing is a lock and a push.
    EXPECT_LT(Clock::now() - started, 2s);
    {
        std::lock_guard lock(mutex);
        EXPECT_GE(results.size(), 3U) << "at most one in flight and two queued";
        for (const auto result : results) {
            EXPECT_EQ(result, vonu::crash::SendResult::dropped);
        }
    }

    EXPECT_FALSE(transport.flush(100ms)) << "the silent endpoint never answers";
    const auto stopping = Clock::now();
    transport.shutdown(100ms);
    EXPECT_LT(Clock::now() - stopping, 5s) << "stopping aborts the request in flight";
    std::lock_guard lock(mutex);
    EXPECT_EQ(results.size(), 6U) << "every envelope learns its fate";
}

} // namespace

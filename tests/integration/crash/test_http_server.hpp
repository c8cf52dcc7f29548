// A small HTTP/1.1 server on loopback that records what it receives: the ingest endpoint and the
// proxy of the crash-reporting integration tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace crash_test {

struct HttpRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

class TestHttpServer {
public:
    // What one request is answered with.
    struct Answer {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
    };

    struct Options {
        // Held between receiving a request and answering it.
        std::chrono::milliseconds response_delay{0};
        // The answers to the first requests, in order; the later ones get 200.
        std::vector<Answer> answers;
    };

    TestHttpServer() : TestHttpServer(Options{}) {}
    explicit TestHttpServer(Options options);
    ~TestHttpServer();

    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    std::uint16_t port() const { return m_port; }
    std::vector<HttpRequest> requests() const;
    std::size_t request_count() const;
    // True once at least `count` requests have arrived; waits at most `timeout`.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    void accept_loop();
    void serve(int fd);
    void finish(int fd);

    Options m_options;
    int m_listen_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_arrived;
    std::vector<HttpRequest> m_requests;
    std::size_t m_answered = 0;
    std::vector<int> m_connections;
    std::vector<std::thread> m_workers;
};

} // namespace crash_test

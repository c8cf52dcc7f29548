/*
 * Runs a loopback HTTP/1.1 server on a kernel-chosen port that records each request it parses and
 * answers it with a scripted status and headers and a fixed "{}" body. The constructor binds the
 * socket and starts an acceptor thread, which starts one worker thread running serve for each
 * connection. Workers and readers share m_requests, m_answered and m_connections under m_mutex,
 * and m_arrived wakes wait_for_requests after each recorded request. The destructor stops
 * accepting first, then shuts down live connections so blocked workers return, then joins them.
 */
#include "test_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace crash_test {
namespace {

// Loops because send may write only part of the data. MSG_NOSIGNAL makes a closed peer return an
// error instead of raising SIGPIPE.
bool send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The cast to unsigned char avoids passing a negative char to tolower. Header names and the Expect
// value are compared through this, so matching ignores case.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return text;
}

} // namespace

TestHttpServer::TestHttpServer(Options options) : m_options(options) {
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen_fd < 0) {
        throw std::runtime_error("socket failed");
    }
    const int on = 1;
    ::setsockopt(m_listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Port 0 lets the kernel pick a free port, which getsockname reads back into m_port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listen_fd, 64) != 0) {
        throw std::runtime_error("bind or listen failed");
    }
    socklen_t size = sizeof address;
    ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&address), &size);
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
    // The acceptor rechecks m_stopping after each poll timeout of at most 100 ms. The listener is
    // closed only after the join, while accept4 can no longer touch it.
    m_stopping = true;
    ::shutdown(m_listen_fd, SHUT_RDWR);
    m_acceptor.join();
    ::close(m_listen_fd);
    // Workers are joined outside the lock because each worker's finish takes m_mutex, so joining
    // under it would deadlock.
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_mutex);
        // shutdown rather than close makes a blocked recv return 0 and leaves the close to that
        // worker's finish.
        for (const int fd : m_connections) {
            ::shutdown(fd, SHUT_RDWR);
        }
        workers.swap(m_workers);
    }
    for (auto& worker : workers) {
        worker.join();
    }
}

std::vector<HttpRequest> TestHttpServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::size_t TestHttpServer::request_count() const {
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

bool TestHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    // The predicate also covers requests that arrived before the call. The result is false if
    // `count` is not reached within `timeout`.
    return m_arrived.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

void TestHttpServer::accept_loop() {
    while (!m_stopping) {
        pollfd waiting{m_listen_fd, POLLIN, 0};
        // A timeout or error just loops back to recheck m_stopping.
        if (::poll(&waiting, 1, 100) <= 0) {
            continue;
        }
        const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // finish takes the same lock, so a worker cannot erase its fd before it is pushed here.
        std::lock_guard lock(m_mutex);
        m_connections.push_back(fd);
        m_workers.emplace_back([this, fd] { serve(fd); });
    }
}

void TestHttpServer::finish(int fd) {
    // Under the lock, so the destructor never shuts down a descriptor number that was reused.
    std::lock_guard lock(m_mutex);
    std::erase(m_connections, fd);
    ::close(fd);
}

// Handles requests one after another on a kept-alive connection. buffer holds bytes beyond the
// current request, so pipelined data is parsed on the next pass.
void TestHttpServer::serve(int fd) {
    std::string buffer;
    char chunk[16384];
    auto fill = [&]() {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    for (;;) {
        std::size_t header_end;
        while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                finish(fd);
                return;
            }
        }
        HttpRequest request;
        const std::string head = buffer.substr(0, header_end);
        // Removes the headers and the 4-byte blank line, leaving any body bytes at the front.
        buffer.erase(0, header_end + 4);
        std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        const auto first_space = request_line.find(' ');
        // "POST /ingest HTTP/1.1" gives method "POST" and target "/ingest".
        const auto second_space = request_line.find(' ', first_space + 1);
        request.method = request_line.substr(0, first_space);
        request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
        // Lines without a colon are skipped. A repeated header keeps its last value.
        // "Content-Length:  12" becomes key "content-length", value "12".
        while (line_end != std::string::npos) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line =
                head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const auto colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers[lower(line.substr(0, colon))] = value;
        }

        // No body is read, and the connection closes after the 403.
        if (request.method == "CONNECT") {
            // A tunnelling proxy: note the request, refuse the tunnel.
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(std::move(request));
            }
            m_arrived.notify_all();
            send_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            finish(fd);
            return;
        }

        // Without Content-Length the body is empty.
        std::size_t length = 0;
        if (const auto found = request.headers.find("content-length"); found != request.headers.end()) {
            length = std::stoul(found->second);
        }
        if (const auto expect = request.headers.find("expect");
            expect != request.headers.end() && lower(expect->second) == "100-continue") {
            send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        while (buffer.size() < length) {
            if (!fill()) {
                finish(fd);
                return;
            }
        }
        // Bytes past `length` stay in buffer for the next request.
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(std::move(request));
        }
        m_arrived.notify_all();
        // The request is already recorded, so wait_for_requests can return while the answer is
        // still delayed.
        if (m_options.response_delay.count() > 0) {
            std::this_thread::sleep_for(m_options.response_delay);
        }
        Answer answer;
        {
            std::lock_guard lock(m_mutex);
            // m_answered counts answers across all connections, excluding CONNECT. Past the
            // scripted list a default Answer gives 200 with no extra headers.
            if (m_answered < m_options.answers.size()) {
                answer = m_options.answers[m_answered];
            }
            ++m_answered;
        }
        // The body is always "{}", hence Content-Length 2.
        std::string response = "HTTP/1.1 " + std::to_string(answer.status) +
                               " Answer\r\nContent-Type: application/json\r\nContent-Length: 2\r\n";
        for (const auto& [name, value] : answer.headers) {
            response += name + ": " + value + "\r\n";
        }
        response += "\r\n{}";
        if (!send_all(fd, response)) {
            finish(fd);
            return;
        }
    }
}

} // namespace crash_test

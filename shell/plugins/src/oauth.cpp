// The loopback listener for OAuth redirects. It binds 127.0.0.1 only, so no other machine can
// reach it, answers one redirect and closes again.
#include "vonu/shell/plugins/oauth.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "vonu/shell/plugins/plugins.hpp"

namespace vonu::shell::plugins {
namespace {

// The page the browser shows after the redirect, unless the start options give one of their own.
constexpr std::string_view default_response =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Signed in</title></head>"
    "<body><p>You can close this page and return to the app.</p></body></html>";
// Reading stops once this many bytes have arrived without a line end; one recv may add up to one
// 2048-byte buffer beyond it.
constexpr std::size_t max_request = 16 * 1024;

// Loops over partial sends. MSG_NOSIGNAL turns a vanished browser into an error instead of
// SIGPIPE; any error but EINTR drops the rest without a report.
void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Content-Length and Connection: close match how the caller uses the socket, closing it right
// after one reply.
void respond(int fd, std::string_view status, std::string_view body) {
    std::string response = "HTTP/1.1 " + std::string(status) +
                           "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                           "Connection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
    response += body;
    send_all(fd, response);
}

// The request target of a GET request ("/callback?code=..."), read with a deadline.
std::optional<std::string> read_target(int fd) {
    // After 5 seconds recv fails and the loop ends, so a client that connects and sends nothing
    // holds the single serving thread for about that long per read.
    timeval timeout{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string request;
    char buffer[2048];
    // Only the request line is needed, so reading stops at the first CRLF.
    while (request.find("\r\n") == std::string::npos && request.size() < max_request) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        request.append(buffer, static_cast<std::size_t>(n));
    }
    const auto line_end = request.find("\r\n");
    if (line_end == std::string::npos) {
        return std::nullopt;
    }
    const std::string line = request.substr(0, line_end);
    // For "GET /cb?code=x HTTP/1.1" first is 3 and second is 14, giving the target "/cb?code=x",
    // from index 4 with length 10.
    const auto first = line.find(' ');
    const auto second = line.rfind(' ');
    // second equal to first means the line has only one space, so there is no target.
    if (first == std::string::npos || second == first || line.substr(0, first) != "GET" ||
        !line.substr(second + 1).starts_with("HTTP/1.")) {
        return std::nullopt;
    }
    std::string target = line.substr(first + 1, second - first - 1);
    // Only origin-form targets pass; an absolute URL or "*" is refused.
    if (!target.starts_with('/')) {
        return std::nullopt;
    }
    return target;
}

// Owns the listening socket, the wake pipe whose read end serve polls, and the thread that runs
// serve.
struct Listener {
    int socket = -1;
    int wake[2] = {-1, -1};
    std::uint16_t port = 0;
    std::thread thread;

    // Writing a byte wakes serve's poll so the join cannot hang; the descriptors are closed only
    // after the join, so serve never polls a closed descriptor.
    ~Listener() {
        if (wake[1] >= 0) {
            const char byte = 0;
            (void)!::write(wake[1], &byte, 1);
        }
        if (thread.joinable()) {
            thread.join();
        }
        for (int fd : {socket, wake[0], wake[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
};

Result<std::unique_ptr<Listener>> bind_loopback(const std::vector<std::uint16_t>& ports) {
    // An empty list tries port 0, so the kernel picks a free port, which getsockname reads back
    // below.
    const std::vector<std::uint16_t> tries = ports.empty() ? std::vector<std::uint16_t>{0} : ports;
    std::string last_error;
    for (auto port : tries) {
        // A failed try destroys its Listener at continue, which closes that socket; no pipe or
        // thread exists yet.
        auto listener = std::make_unique<Listener>();
        listener->socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener->socket < 0) {
            return fail(std::string("failed to open a socket: ") + std::strerror(errno));
        }
        const int reuse = 1;
        ::setsockopt(listener->socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener->socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener->socket, 8) != 0) {
            last_error = std::strerror(errno);
            continue;
        }
        socklen_t length = sizeof address;
        ::getsockname(listener->socket, reinterpret_cast<sockaddr*>(&address), &length);
        listener->port = ntohs(address.sin_port);
        if (::pipe2(listener->wake, O_CLOEXEC) != 0) {
            return fail(std::string("failed to open a pipe: ") + std::strerror(errno));
        }
        return listener;
    }
    // Lists every port tried, for example "[8000, 8001]", with only the last error.
    std::string list;
    for (auto port : tries) {
        list += (list.empty() ? "" : ", ") + std::to_string(port);
    }
    return fail("no port of [" + list + "] could be opened on 127.0.0.1: " + last_error);
}

class Oauth final : public OauthPlugin {
public:
    std::string_view name() const override { return "oauth"; }

    // The listeners are moved out under the lock and destroyed after it is released, since each
    // destructor waits for its thread.
    ~Oauth() override {
        std::map<std::uint16_t, std::unique_ptr<Listener>> listeners;
        {
            std::lock_guard lock(m_mutex);
            listeners.swap(m_listeners);
        }
    }

    Result<std::uint16_t> start(AppHandle app, OauthStartOptions options,
                                std::function<void(const std::string& url)> on_url) override {
        auto bound = bind_loopback(options.ports);
        if (!bound) {
            return std::unexpected(bound.error());
        }
        auto listener = std::move(*bound);
        const std::uint16_t port = listener->port;
        std::weak_ptr<detail::AppState> weak = app.state();
        // The thread gets the descriptors by value; the Listener keeps them open until it is
        // destroyed, which joins the thread first.
        listener->thread =
            std::thread([fd = listener->socket, wake = listener->wake[0], port, weak,
                         response = options.response.value_or(std::string(default_response)),
                         on_url = std::move(on_url)] { serve(fd, wake, port, weak, response, on_url); });
        std::unique_ptr<Listener> replaced;
        {
            std::lock_guard lock(m_mutex);
            // A listener already stored under this port is swapped out and destroyed once the lock
            // is released, which wakes and joins its thread.
            replaced = std::exchange(m_listeners[port], std::move(listener));
        }
        return port;
    }

    // Destroying the removed Listener on return wakes its thread, joins it and closes its
    // descriptors. A listener stays stored after it has served its redirect until this runs, start
    // reuses its port, or the plugin is destroyed.
    Result<> cancel(std::uint16_t port) override {
        std::unique_ptr<Listener> listener;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_listeners.find(port);
            if (it == m_listeners.end()) {
                return fail("no OAuth listener runs on port " + std::to_string(port));
            }
            listener = std::move(it->second);
            m_listeners.erase(it);
        }
        return {};
    }

    void invoke(AppHandle app, Invocation call) override {
        const auto command = call.command_name();
        const auto& args = call.args();
        // Accepts only integers 0 to 65535; anything else, including a float or a string, gives
        // nullopt.
        auto port_of = [](const nlohmann::json& value) -> std::optional<std::uint16_t> {
            if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
                value.get<std::int64_t>() > 65535) {
                return std::nullopt;
            }
            return static_cast<std::uint16_t>(value.get<std::uint64_t>());
        };
        if (command == "start") {
            OauthStartOptions options;
            // The options may sit under a `config` object or directly in the arguments.
            const auto& config =
                args.contains("config") && args["config"].is_object() ? args["config"] : args;
            if (auto ports = config.find("ports"); ports != config.end() && !ports->is_null()) {
                if (!ports->is_array()) {
                    return call.reject(nlohmann::json(
                        invalid_args_message(call.command(), "ports", "expected a list of ports")));
                }
                for (const auto& value : *ports) {
                    auto port = port_of(value);
                    if (!port) {
                        return call.reject(nlohmann::json(
                            invalid_args_message(call.command(), "ports", "expected a list of ports")));
                    }
                    options.ports.push_back(*port);
                }
            }
            if (auto response = config.find("response"); response != config.end() && !response->is_null()) {
                if (!response->is_string()) {
                    return call.reject(nlohmann::json(
                        invalid_args_message(call.command(), "response", "expected a string")));
                }
                options.response = response->get<std::string>();
            }
            // No callback is passed: the page learns the redirect URL only from the
            // oauth_url_event emitted by serve.
            auto port = start(app, std::move(options), {});
            if (!port) {
                return call.reject(port.error());
            }
            return call.resolve(nlohmann::json(*port));
        }
        if (command == "cancel") {
            auto value = args.find("port");
            // A missing `port` is rejected like an invalid one.
            auto port = value == args.end() ? std::nullopt : port_of(*value);
            if (!port) {
                return call.reject(
                    nlohmann::json(invalid_args_message(call.command(), "port", "expected a port number")));
            }
            if (auto cancelled = cancel(*port); !cancelled) {
                return call.reject(cancelled.error());
            }
            return call.resolve(nlohmann::json(nullptr));
        }
        call.reject(nlohmann::json("unknown command " + call.command()));
    }

private:
    static void serve(int fd, int wake, std::uint16_t port, const std::weak_ptr<detail::AppState>& weak,
                      const std::string& response, const std::function<void(const std::string&)>& on_url) {
        // Serves one connection at a time and returns after the first valid redirect, or when
        // woken through the pipe.
        while (true) {
            pollfd watched[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                                 {.fd = wake, .events = POLLIN, .revents = 0}};
            // Waits without a timeout; only a connection or the wake pipe ends the wait.
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // Any event on the wake pipe, hang-up included, stops the thread before a pending
            // connection is accepted.
            if (watched[1].revents != 0) {
                return;
            }
            // A failed accept does not end listening; poll is simply entered again.
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            auto target = read_target(client);
            // A malformed or timed-out request gets 400 and the listener keeps waiting for the
            // real redirect.
            if (!target) {
                respond(client, "400 Bad Request", "");
                ::close(client);
                continue;
            }
            // Browsers ask for an icon of their own accord; that is no redirect.
            if (*target == "/favicon.ico") {
                respond(client, "404 Not Found", "");
                ::close(client);
                continue;
            }
            respond(client, "200 OK", response);
            ::close(client);
            const std::string url = "http://127.0.0.1:" + std::to_string(port) + *target;
            if (auto state = weak.lock()) {
                (void)AppHandle(state).emit(oauth_url_event, url);
            }
            // Runs on this serving thread.
            if (on_url) {
                on_url(url);
            }
            // Stops listening now; the descriptor itself is closed by cancel or at exit.
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }

    // Guards m_listeners only; no Listener is destroyed while it is held.
    std::mutex m_mutex;
    std::map<std::uint16_t, std::unique_ptr<Listener>> m_listeners;
};

} // namespace

std::unique_ptr<Plugin> make_oauth_plugin() {
    return std::make_unique<Oauth>();
}

} // namespace vonu::shell::plugins

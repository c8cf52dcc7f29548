// Helpers of the fault tests: a misbehaving HTTP(S) server (fault_server.py) with a certificate
// authority made per run, a listener that never answers, and a process's resident memory.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// Declared for posix_spawnp, so the server inherits this process's environment.
extern char** environ;

namespace fault {

namespace fs = std::filesystem;

// Read in binary mode; a missing file gives empty text.
inline std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// line runs, which matters for files another process reads.
inline void write_text(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// Output is discarded; any non-zero status from the shell throws with the command in the message.
inline void run_or_throw(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

// A certificate authority (ca.pem) and a certificate for `host` signed by it (server.pem, server.key).
inline void make_certificates(const fs::path& dir, const std::string& host) {
    // Paths go unquoted into shell commands, so `dir` must hold no spaces or shell characters.
    const std::string d = dir.string();
    // A self-signed P-256 certificate authority valid for two days, limited to signing
    // certificates and revocation lists.
    run_or_throw("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
                 "/ca.key -out " + d +
                 "/ca.pem -days 2 -subj '/CN=Vonu Fault Test CA' -addext "
                 "basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    run_or_throw("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
                 "/server.key -out " + d + "/server.csr -subj /CN=" + host);
    write_text(dir / "server.ext",
               "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:" + host + "\n");
    // The subject alternative name in server.ext carries `host`, since clients match the name
    // there rather than the CN.
    run_or_throw("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                 "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/server.ext");
}

// fault_server.py in a process of its own; TLS when the directory holds server.pem.
class FaultServer {
public:
    // The routes file starts as an empty object and the log as empty, both before the server
    // starts. The server writes the port file once it listens.
    FaultServer(const fs::path& dir, const std::string& name, bool tls)
        : m_routes(dir / (name + "-routes.json")), m_log(dir / (name + "-requests.log")) {
        const auto port_file = dir / (name + ".port");
        write_text(m_routes, "{}");
        write_text(m_log, "");
        std::vector<std::string> argv = {
            "python3", VONU_FAULT_SERVER_SCRIPT, "--routes",    m_routes.string(),
            "--log",   m_log.string(),           "--port-file", port_file.string()};
        if (tls) {
            argv.insert(argv.end(),
                        {"--cert", (dir / "server.pem").string(), "--key", (dir / "server.key").string()});
        }
        std::vector<char*> args;
        for (auto& arg : argv) {
            args.push_back(arg.data());
        }
        args.push_back(nullptr);
        // posix_spawnp searches PATH for python3.
        if (posix_spawnp(&m_pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            throw std::runtime_error("cannot start the fault server");
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // Polls every 20 ms for up to 120 s. If the server exits or the deadline passes, m_pid is
        // zeroed before throwing.
        while (!fs::exists(port_file)) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid || std::chrono::steady_clock::now() > deadline) {
                m_pid = 0;
                throw std::runtime_error("the fault server did not write its port file " + port_file.string());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_port = std::stoi(read_text(port_file));
    }
    ~FaultServer() {
        if (m_pid > 0) {
            // SIGKILL and then reap, so no server outlives its object.
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    int port() const { return m_port; }
    void set_routes(const nlohmann::json& routes) {
        // The log is cleared before the new routes are written, so later requests() calls mostly
        // reflect the new routes.
        write_text(m_log, "");
        write_text(m_routes, routes.dump());
    }
    // The request targets received so far.
    std::vector<std::string> requests() const {
        // Each log line is a JSON object; other lines are skipped, and an entry without "target"
        // gives an empty string.
        std::vector<std::string> targets;
        std::istringstream lines(read_text(m_log));
        for (std::string line; std::getline(lines, line);) {
            auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object()) {
                targets.push_back(entry.value("target", ""));
            }
        }
        return targets;
    }

private:
    fs::path m_routes;
    fs::path m_log;
    pid_t m_pid = 0;
    int m_port = 0;
};

// A loopback port whose connections the kernel accepts but nobody ever reads or answers.
class SilentListener {
public:
    SilentListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves port 0, so bind makes the kernel pick a free loopback port;
        // getsockname then reads it back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The first failing check short-circuits the rest, so bind and listen are never tried on a
        // descriptor below zero. The kernel completes up to about 64 pending handshakes without
        // accept, so clients connect but never get an answer.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd, 64) != 0) {
            throw std::runtime_error("cannot listen");
        }
        socklen_t size = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(m_fd); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// Resident memory of a process in KiB (this one by default).
inline long resident_kib(const std::string& pid = "self") {
    std::istringstream lines(read_text("/proc/" + pid + "/status"));
    for (std::string line; std::getline(lines, line);) {
        // The line reads like "VmRSS:   12345 kB": substr(6) drops the label, and stol skips the
        // spaces and stops at " kB".
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    // -1 when there is no VmRSS line, for example when the status file could not be read.
    return -1;
}

inline fs::path make_temp_dir(const std::string& name) {
    // Unlike private_home, a failure here throws instead of returning an empty path.
    std::string pattern = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

} // namespace fault

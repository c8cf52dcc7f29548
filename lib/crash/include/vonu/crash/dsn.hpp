// The client key of a project: which host to send to, under which project and with which key.
//
// Form: <scheme>://<public key>[:<secret>]@<host>[:<port>]/[<path>/]<project id>, scheme "https" or
// "http". The secret of old keys is accepted and never sent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vonu::crash {

enum class DsnError {
    bad_scheme,
    missing_public_key,
    bad_public_key,
    missing_host,
    bad_host,
    bad_port,
    missing_project_id,
    bad_project_id,
    bad_path,
};

std::string_view describe(DsnError error) noexcept;

class Dsn {
public:
    const std::string& scheme() const noexcept { return m_scheme; }
    const std::string& public_key() const noexcept { return m_public_key; }
    const std::string& host() const noexcept { return m_host; }
    std::optional<std::uint16_t> port() const noexcept { return m_port; }
    // "/" or "/<path>/": what stands between the host and the project id.
    const std::string& path() const noexcept { return m_path; }
    const std::string& project_id() const noexcept { return m_project_id; }

    // <scheme>://<host>[:<port>]<path>api/<project id>/envelope/
    std::string envelope_url() const;
    // The value of the X-Sentry-Auth header; `client` is "<name>/<version>".
    std::string auth_header(std::string_view client) const;
    // The key in its canonical text form, without the secret.
    std::string to_string() const;

    friend bool operator==(const Dsn&, const Dsn&) = default;

private:
    friend std::expected<Dsn, DsnError> parse_dsn(std::string_view text);

    std::string m_scheme;
    std::string m_public_key;
    std::string m_host;
    std::optional<std::uint16_t> m_port;
    std::string m_path;
    std::string m_project_id;
};

std::expected<Dsn, DsnError> parse_dsn(std::string_view text);

} // namespace vonu::crash

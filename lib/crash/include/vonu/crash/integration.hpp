// Integrations extend the client: they set up process-wide hooks and add to every event.
#pragma once

#include "vonu/crash/event.hpp"
#include "vonu/crash/options.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace vonu::crash {

class Client;

class Integration {
public:
    virtual ~Integration() = default;

    virtual std::string_view name() const = 0;
    // Runs while the client is being created, before its transport exists, in integration order.
    virtual void setup(ClientOptions& /*options*/) {}
    // Runs once the client can send, at the end of its creation.
    virtual void on_client_started(Client& /*client*/) {}
    // Runs on the capturing thread for every event, in integration order. False drops the event.
    virtual bool process_event(Event& /*event*/, const ClientOptions& /*options*/) { return true; }
};

// Adds the capturing thread's stack to events that carry none, when attach_stacktrace is on.
class AttachStacktraceIntegration final : public Integration {
public:
    std::string_view name() const override { return "attach-stacktrace"; }
    bool process_event(Event& event, const ClientOptions& options) override;
};

// Adds the operating system (name, version, kernel), the device (model, architecture) and the
// runtime (compiler and C++ library) to every event. Read once, at setup.
class ContextsIntegration final : public Integration {
public:
    std::string_view name() const override { return "contexts"; }
    void setup(ClientOptions& options) override;
    bool process_event(Event& event, const ClientOptions& options) override;

private:
    nlohmann::json m_contexts = nlohmann::json::object();
};

// Reports panics (through the panic library's hook, installed once per process) and fatal signals
// (recorded by a signal handler into a file prepared in the crash directory and sent at the next
// start).
class PanicIntegration final : public Integration {
public:
    std::string_view name() const override { return "panic"; }
    void setup(ClientOptions& options) override;
    void on_client_started(Client& client) override;

private:
    std::optional<std::filesystem::path> m_crash_directory;
};

// Trims reporting machinery from stacks and marks which frames are the program's own.
class ProcessStacktraceIntegration final : public Integration {
public:
    std::string_view name() const override { return "process-stacktrace"; }
    bool process_event(Event& event, const ClientOptions& options) override;
};

// The four default integrations, in their fixed order.
std::vector<std::shared_ptr<Integration>> default_integrations();

// What ProcessStacktraceIntegration does to one stack (exposed for tests).
void process_stacktrace(Stacktrace& stacktrace, const ClientOptions& options);

// The placeholder reported for a panic that carries no text.
inline constexpr std::string_view panic_placeholder_message = "panic with no message";

} // namespace vonu::crash

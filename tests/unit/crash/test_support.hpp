// Helpers shared by the crash-reporting unit tests.
#pragma once

#include <vonu/crash/transport.hpp>

#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace crash_test {

// Keeps every envelope it is given and reports it delivered.
class RecordingTransport final : public vonu::crash::Transport {
public:
    void send_envelope(vonu::crash::Envelope envelope, vonu::crash::SendCallback on_done) override {
        {
            std::lock_guard lock(m_mutex);
            m_envelopes.push_back(std::move(envelope));
        }
        if (on_done) {
            on_done(vonu::crash::SendResult::delivered);
        }
    }
    bool flush(std::chrono::milliseconds) override { return true; }
    bool shutdown(std::chrono::milliseconds) override { return true; }

    std::vector<vonu::crash::Envelope> envelopes() const {
        std::lock_guard lock(m_mutex);
        return m_envelopes;
    }
    // Every item of every envelope of the given type.
    std::vector<nlohmann::json> payloads(std::string_view type) const {
        std::vector<nlohmann::json> out;
        for (const auto& envelope : envelopes()) {
            for (const auto& item : envelope.items()) {
                if (item.type() == type) {
                    out.push_back(nlohmann::json::parse(item.payload));
                }
            }
        }
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<vonu::crash::Envelope> m_envelopes;
};

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        std::random_device random;
        m_path = std::filesystem::temp_directory_path() / ("vonu-crash-test-" + std::to_string(random()));
        std::filesystem::create_directories(m_path);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace crash_test

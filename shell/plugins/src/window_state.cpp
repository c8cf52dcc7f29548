// Window geometry and state kept across runs: every window's position, size, maximised, full
// screen, decorations and visibility are saved in the app's config directory when windows move,
// resize or close and at exit, and restored when a window of the same label is created.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "vonu/shell/plugins/plugins.hpp"
#include "vonu/shell/plugins/store.hpp"

namespace vonu::shell::plugins {
namespace {

// A saved value that is missing, not a finite number or out of range is left unset, so the
// window keeps what its configuration says for that value.
struct SavedWindow {
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> width;
    std::optional<double> height;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
};

// Far beyond any desktop, yet well inside what the window system's integers hold.
constexpr double max_coordinate = 1 << 20;
constexpr double max_side = 1 << 15;

void to_json(nlohmann::json& json, const SavedWindow& saved) {
    json = {{"maximized", saved.maximized},
            {"visible", saved.visible},
            {"decorated", saved.decorated},
            {"fullscreen", saved.fullscreen}};
    for (const auto& [key, value] :
         {std::pair{"x", saved.x}, {"y", saved.y}, {"width", saved.width}, {"height", saved.height}}) {
        if (value) {
            json[key] = *value;
        }
    }
}

SavedWindow saved_from_json(const nlohmann::json& json) {
    SavedWindow saved;
    auto number = [&](const char* key, std::optional<double>& target, double low, double high) {
        if (auto it = json.find(key); it != json.end() && it->is_number()) {
            const double value = it->get<double>();
            if (std::isfinite(value) && value >= low && value <= high) {
                target = value;
            }
        }
    };
    auto flag = [&](const char* key, bool& target) {
        if (auto it = json.find(key); it != json.end() && it->is_boolean()) {
            target = it->get<bool>();
        }
    };
    number("x", saved.x, -max_coordinate, max_coordinate);
    number("y", saved.y, -max_coordinate, max_coordinate);
    number("width", saved.width, 1, max_side);
    number("height", saved.height, 1, max_side);
    flag("maximized", saved.maximized);
    flag("visible", saved.visible);
    flag("decorated", saved.decorated);
    flag("fullscreen", saved.fullscreen);
    return saved;
}

// A monitor's area in the window system's logical pixels, where window positions live.
struct Area {
    double x, y, width, height;
};

std::vector<Area> monitor_areas(const AppHandle& app) {
    std::vector<Area> areas;
    if (auto monitors = app.monitors()) {
        for (const auto& monitor : *monitors) {
            const double scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1;
            areas.push_back(Area{monitor.position.x / scale, monitor.position.y / scale,
                                 monitor.size.width / scale, monitor.size.height / scale});
        }
    }
    return areas;
}

bool has(std::uint32_t flags, StateFlags flag) {
    return (flags & static_cast<std::uint32_t>(flag)) != 0;
}

// Runs `write` a short while after the last request, on a thread of its own: a window dragged
// across the screen reports many moves and should cost one write.
class DelayedWrite {
public:
    explicit DelayedWrite(std::function<void()> write)
        : m_write(std::move(write)), m_thread([this] { work(); }) {}
    ~DelayedWrite() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    DelayedWrite(const DelayedWrite&) = delete;
    DelayedWrite& operator=(const DelayedWrite&) = delete;

    void schedule(std::chrono::milliseconds delay) {
        {
            std::lock_guard lock(m_mutex);
            m_due = std::chrono::steady_clock::now() + delay;
        }
        m_wake.notify_all();
    }
    void cancel() {
        std::lock_guard lock(m_mutex);
        m_due.reset();
    }

private:
    void work() {
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            if (!m_due) {
                m_wake.wait(lock);
            } else if (std::chrono::steady_clock::now() < *m_due) {
                m_wake.wait_until(lock, *m_due);
            } else {
                m_due.reset();
                lock.unlock();
                m_write();
                lock.lock();
            }
        }
    }

    std::function<void()> m_write;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<std::chrono::steady_clock::time_point> m_due;
    bool m_stopping = false;
    std::thread m_thread;
};

class WindowState final : public Plugin {
public:
    explicit WindowState(WindowStateOptions options)
        : m_options(std::move(options)), m_writer([this] { (void)write(); }) {}
    std::string_view name() const override { return "window-state"; }

    Result<> setup(AppHandle app) override {
        std::lock_guard lock(m_mutex);
        m_file = app_config_directory(app_identifier(app.context())) / m_options.filename;
        std::ifstream in(m_file, std::ios::binary);
        if (!in) {
            return {};
        }
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) {
            // Only a cache of window places: the windows open where they would without it.
            std::cerr << "warning: ignoring the unreadable window state in " << m_file.string() << "\n";
            return {};
        }
        for (const auto& [label, saved] : parsed.items()) {
            if (saved.is_object()) {
                m_saved[label] = saved_from_json(saved);
            }
        }
        return {};
    }

    void on_window_created(AppHandle app, const Window& window) override {
        if (excluded(window.label()) || contains(m_options.skip_initial_state, window.label())) {
            return;
        }
        (void)restore(app, window, flags());
    }

    void on_window_moved_or_resized(AppHandle /*app*/, const Window& window) override {
        if (excluded(window.label())) {
            return;
        }
        remember(window, flags());
        m_writer.schedule(std::chrono::milliseconds(300));
    }

    void on_window_closing(AppHandle /*app*/, const Window& window) override {
        if (excluded(window.label())) {
            return;
        }
        remember(window, flags());
        (void)write();
    }

    void on_run_event(AppHandle app, RunEvent& event) override {
        // Taken before the run-event handler acts on the request (it may hide windows).
        if (std::holds_alternative<ExitRequested>(event)) {
            remember_all(app, flags());
            (void)write();
        } else if (std::holds_alternative<Exit>(event)) {
            m_writer.cancel();
            (void)write();
        }
    }

    void invoke(AppHandle app, Invocation call) override {
        const auto command = call.command_name();
        const auto& args = call.args();
        if (command == "filename") {
            return call.resolve(nlohmann::json(m_options.filename));
        }
        auto read_flags = [&]() -> std::optional<std::uint32_t> {
            auto it = args.find("flags");
            if (it == args.end() || it->is_null()) {
                return flags();
            }
            if (!it->is_number_integer() || it->get<std::int64_t>() < 0 ||
                it->get<std::int64_t>() > 0xffffffff) {
                return std::nullopt;
            }
            return it->get<std::uint32_t>();
        };
        auto chosen = read_flags();
        if (!chosen) {
            return call.reject(
                nlohmann::json(invalid_args_message(call.command(), "flags", "expected a bit mask")));
        }
        if (command == "save_window_state") {
            remember_all(app, *chosen);
            if (auto written = write(); !written) {
                return call.reject(written.error());
            }
            return call.resolve(nlohmann::json(nullptr));
        }
        if (command == "restore_state") {
            auto label = args.find("label");
            if (label == args.end() || !label->is_string()) {
                return call.reject(
                    nlohmann::json(invalid_args_message(call.command(), "label", "expected a string")));
            }
            auto window = app.get_window(label->get<std::string>());
            if (!window) {
                return call.reject(nlohmann::json("window not found: " + label->get<std::string>()));
            }
            if (auto restored = restore(app, *window, *chosen); !restored) {
                return call.reject(restored.error());
            }
            return call.resolve(nlohmann::json(nullptr));
        }
        call.reject(nlohmann::json("unknown command " + call.command()));
    }

private:
    static bool contains(const std::vector<std::string>& list, const std::string& label) {
        return std::ranges::find(list, label) != list.end();
    }
    bool excluded(const std::string& label) const { return contains(m_options.denylist, label); }
    std::uint32_t flags() const { return static_cast<std::uint32_t>(m_options.flags); }

    // Copies the aspects in `chosen` of the window's current state into the cache.
    void remember(const Window& window, std::uint32_t chosen) {
        auto current = window.geometry();
        if (!current) {
            return;
        }
        std::lock_guard lock(m_mutex);
        auto [it, fresh] = m_saved.try_emplace(window.label());
        SavedWindow& saved = it->second;
        if (has(chosen, StateFlags::maximized)) {
            saved.maximized = current->maximized;
        }
        if (has(chosen, StateFlags::fullscreen)) {
            saved.fullscreen = current->fullscreen;
        }
        if (has(chosen, StateFlags::decorations)) {
            saved.decorated = current->decorated;
        }
        if (has(chosen, StateFlags::visible)) {
            saved.visible = current->visible;
        }
        // A maximised, full-screen or hidden window keeps the place it had as a normal window,
        // so that leaving those states later brings it back there.
        const bool normal = !current->maximized && !current->fullscreen && current->visible;
        if ((normal || fresh) && has(chosen, StateFlags::size) && current->size.width >= 1 &&
            current->size.height >= 1 && current->size.width <= max_side && current->size.height <= max_side) {
            saved.width = current->size.width;
            saved.height = current->size.height;
        }
        if ((normal || fresh) && has(chosen, StateFlags::position) && std::abs(current->position.x) <= max_coordinate &&
            std::abs(current->position.y) <= max_coordinate) {
            saved.x = current->position.x;
            saved.y = current->position.y;
        }
    }

    void remember_all(AppHandle app, std::uint32_t chosen) {
        for (const auto& window : app.windows()) {
            if (!excluded(window.label())) {
                remember(window, chosen);
            }
        }
    }

    Result<> restore(const AppHandle& app, const Window& window, std::uint32_t chosen) {
        SavedWindow saved;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_saved.find(window.label());
            if (it == m_saved.end()) {
                return {};
            }
            saved = it->second;
        }
        WindowGeometryChange change;
        if (has(chosen, StateFlags::decorations)) {
            change.decorated = saved.decorated;
        }
        const auto areas = monitor_areas(app);
        auto current = window.geometry();
        Size size = current ? current->size : Size{};
        if (has(chosen, StateFlags::size) && (saved.width || saved.height)) {
            size = Size{saved.width.value_or(size.width), saved.height.value_or(size.height)};
            // No bigger than the largest monitor; with none known, as saved (already bounded).
            if (!areas.empty()) {
                double widest = 1;
                double tallest = 1;
                for (const auto& area : areas) {
                    widest = std::max(widest, area.width);
                    tallest = std::max(tallest, area.height);
                }
                size.width = std::min(size.width, widest);
                size.height = std::min(size.height, tallest);
            }
            change.size = size;
        }
        if (has(chosen, StateFlags::position) && saved.x && saved.y) {
            // A place on a monitor that is gone would open the window out of reach.
            const Area wanted{*saved.x, *saved.y, std::max(size.width, 1.0), std::max(size.height, 1.0)};
            const bool on_a_monitor = std::ranges::any_of(areas, [&](const Area& area) {
                return wanted.x < area.x + area.width && area.x < wanted.x + wanted.width &&
                       wanted.y < area.y + area.height && area.y < wanted.y + wanted.height;
            });
            if (on_a_monitor) {
                change.position = Position{*saved.x, *saved.y};
            }
        }
        if (has(chosen, StateFlags::maximized) && saved.maximized) {
            change.maximized = true;
        }
        if (has(chosen, StateFlags::fullscreen) && saved.fullscreen) {
            change.fullscreen = true;
        }
        // Visibility is brought back by showing only: a window that the program opens must not
        // come up hidden because it was hidden when the last run ended.
        if (has(chosen, StateFlags::visible) && saved.visible) {
            change.visible = true;
        }
        return window.set_geometry(std::move(change));
    }

    Result<> write() {
        std::lock_guard lock(m_mutex);
        if (m_file.empty()) {
            return {};
        }
        nlohmann::json all = nlohmann::json::object();
        for (const auto& [label, saved] : m_saved) {
            all[label] = saved;
        }
        return write_file_atomically(m_file, all.dump(2) + "\n", 0600);
    }

    WindowStateOptions m_options;
    std::mutex m_mutex;
    std::filesystem::path m_file;
    std::map<std::string, SavedWindow> m_saved;
    // Last, so its thread stops before the state it writes goes away.
    DelayedWrite m_writer;
};

} // namespace

std::unique_ptr<Plugin> make_window_state_plugin(WindowStateOptions options) {
    return std::make_unique<WindowState>(std::move(options));
}

} // namespace vonu::shell::plugins

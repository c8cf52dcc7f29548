// The "window" command group. Each command acts on the window its `label` names, or on the
// calling window when the page names none.
#include <algorithm>

#include "app_state.hpp"
#include "vonu/shell/core_plugins.hpp"

namespace vonu::shell {
namespace {

nlohmann::json position_json(const Position& position) {
    return {{"x", position.x}, {"y", position.y}};
}
nlohmann::json size_json(const Size& size) {
    return {{"width", size.width}, {"height", size.height}};
}

// The monitor record uses the page's camelCase keys. "workArea" is added only when both the work
// position and the work size are known; if only one is known, the key is left out.
nlohmann::json monitor_json(const Monitor& monitor) {
    nlohmann::json value{{"name", monitor.name},
                         {"size", size_json(monitor.size)},
                         {"position", position_json(monitor.position)},
                         {"scaleFactor", monitor.scale_factor}};
    if (monitor.work_position && monitor.work_size) {
        value["workArea"] = {{"position", position_json(*monitor.work_position)},
                             {"size", size_json(*monitor.work_size)}};
    }
    return value;
}

// The test is half-open: the left and top edges are inside and the right and bottom edges are
// outside. A monitor at x 0 with width 1920 holds x 1919.5 but not x 1920, so a point on a shared
// edge falls to the neighbour.
bool contains(const Monitor& monitor, const Position& point) {
    return point.x >= monitor.position.x && point.y >= monitor.position.y &&
           point.x < monitor.position.x + monitor.size.width &&
           point.y < monitor.position.y + monitor.size.height;
}

// The monitor under a point, or null when the point lies on none.
nlohmann::json monitor_at(const std::vector<Monitor>& monitors, const Position& point) {
    // Monitors are tried in list order, so the first monitor that holds the point is answered.
    for (const auto& monitor : monitors) {
        if (contains(monitor, point)) {
            return monitor_json(monitor);
        }
    }
    return nullptr;
}

class WindowPlugin final : public Plugin {
public:
    std::string_view name() const override { return "window"; }

    // The order of dispatch matters. Listing windows and the screen questions run before any label
    // is resolved, so they work even when the calling window's label matches no window.
    void invoke(AppHandle app, Invocation call) override {
        const auto command = call.command_name();
        if (command == "get_all_windows") {
            nlohmann::json labels = nlohmann::json::array();
            for (const auto& window : app.windows()) {
                labels.push_back(window.label());
            }
            return call.resolve(labels);
        }
        // Questions about the screen, which need no window.
        if (command == "available_monitors" || command == "primary_monitor" ||
            command == "monitor_from_point" || command == "cursor_position") {
            return answer_screen(app, call);
        }
        std::string label = call.caller().window_label;
        if (auto it = call.args().find("label"); it != call.args().end() && !it->is_null()) {
            if (!it->is_string()) {
                return call.reject(
                    nlohmann::json(invalid_args_message(call.command(), "label", "expected a window label")));
            }
            label = it->get<std::string>();
        }
        auto window = app.get_window(label);
        if (!window) {
            return call.reject(nlohmann::json("window not found: " + label));
        }
        // done answers null on success. value answers the result's payload converted to JSON. Both
        // reject with the result's error.
        auto done = [&call](const Result<>& result) {
            if (!result) {
                return call.reject(result.error());
            }
            call.resolve(nlohmann::json(nullptr));
        };
        auto value = [&call](const auto& result) {
            if (!result) {
                return call.reject(result.error());
            }
            call.resolve(nlohmann::json(*result));
        };
        if (command == "show") {
            return done(window->show());
        }
        if (command == "hide") {
            return done(window->hide());
        }
        if (command == "set_focus") {
            return done(window->set_focus());
        }
        if (command == "close") {
            return done(window->close());
        }
        if (command == "is_visible") {
            return value(window->is_visible());
        }
        if (command == "is_focused") {
            return value(window->is_focused());
        }
        if (command == "title") {
            return value(window->title());
        }
        if (command == "inner_size") {
            auto size = window->inner_size();
            if (!size) {
                return call.reject(size.error());
            }
            // The platform counts in logical pixels; the page is answered in physical ones.
            auto details = window->details();
            // If the details fail, the scale falls back to 1. With a scale of 2, a logical width
            // of 800 is answered as 1600.
            const double scale = details ? details->scale_factor : 1;
            return call.resolve(size_json({size->width * scale, size->height * scale}));
        }
        if (command == "internal_toggle_maximize") {
            auto details = window->details();
            auto geometry = window->geometry();
            if (!details || !geometry) {
                // When both reads fail, the details error is the one reported.
                return call.reject(!details ? details.error() : geometry.error());
            }
            // A window that may not be maximised (or resized) keeps its size.
            if (!details->maximizable || !details->resizable) {
                return call.resolve(nlohmann::json(nullptr));
            }
            // Only the maximized field is set in the change, and it is the opposite of the current
            // geometry, so repeated calls alternate.
            return done(window->set_geometry(WindowGeometryChange{.maximized = !geometry->maximized}));
        }
        // Every remaining command needs the details, so they are read once here, and a failure
        // rejects whichever of these commands was asked.
        auto details = window->details();
        if (!details) {
            return call.reject(details.error());
        }
        const double scale = details->scale_factor;
        if (command == "inner_position") {
            // The inner position and outer size are answered as the details hold them, without
            // scaling, unlike outer_position below.
            return call.resolve(position_json(details->inner_position));
        }
        if (command == "outer_size") {
            return call.resolve(size_json(details->outer_size));
        }
        if (command == "scale_factor") {
            return call.resolve(nlohmann::json(scale));
        }
        if (command == "theme") {
            return call.resolve(details->theme ? nlohmann::json(*details->theme) : nlohmann::json(nullptr));
        }
        if (command == "outer_position") {
            auto geometry = window->geometry();
            if (!geometry) {
                return call.reject(geometry.error());
            }
            // The geometry position is multiplied by the scale. (100, 50) at scale 1.25 is
            // answered as (125, 62.5).
            return call.resolve(position_json({geometry->position.x * scale, geometry->position.y * scale}));
        }
        if (command == "current_monitor") {
            auto monitors = app.monitors();
            if (!monitors) {
                return call.reject(monitors.error());
            }
            // The monitor under the window's middle.
            const Position middle{details->inner_position.x + details->outer_size.width / 2,
                                  details->inner_position.y + details->outer_size.height / 2};
            // The middle is the inner position plus half the outer size. An inner position of
            // (100, 100) with an outer size of 800×600 gives (500, 400), and the answer is null
            // when no monitor holds that point.
            return call.resolve(monitor_at(*monitors, middle));
        }
        // Each is_* command answers one boolean from the details. A name not in this table falls
        // through to the unknown-command rejection.
        const std::pair<std::string_view, bool> flags[] = {
            {"is_always_on_top", details->always_on_top}, {"is_closable", details->closable},
            {"is_decorated", details->decorated},         {"is_enabled", details->enabled},
            {"is_fullscreen", details->fullscreen},       {"is_maximizable", details->maximizable},
            {"is_maximized", details->maximized},         {"is_minimizable", details->minimizable},
            {"is_minimized", details->minimized},         {"is_resizable", details->resizable},
        };
        for (const auto& [flag, state] : flags) {
            if (command == flag) {
                return call.resolve(nlohmann::json(state));
            }
        }
        call.reject(nlohmann::json("unknown command " + call.command()));
    }

private:
    // The cursor is answered alone. monitor_from_point checks its arguments before the monitors
    // are asked for, so bad arguments reject without a monitor query.
    static void answer_screen(AppHandle& app, Invocation& call) {
        const auto command = call.command_name();
        if (command == "cursor_position") {
            auto position = app.cursor_position();
            if (!position) {
                return call.reject(position.error());
            }
            return call.resolve(position_json(*position));
        }
        std::optional<Position> point;
        if (command == "monitor_from_point") {
            const auto& args = call.args();
            for (const char* key : {"x", "y"}) {
                // x is checked before y, and the message names the first key that is missing or
                // not a number.
                if (auto it = args.find(key); it == args.end() || !it->is_number()) {
                    return call.reject(nlohmann::json(
                        invalid_args_message(call.command(), key, "expected a number of physical pixels")));
                }
            }
            point = Position{args["x"].get<double>(), args["y"].get<double>()};
        }
        auto monitors = app.monitors();
        if (!monitors) {
            return call.reject(monitors.error());
        }
        // The point is set only for monitor_from_point.
        if (point) {
            return call.resolve(monitor_at(*monitors, *point));
        }
        if (command == "primary_monitor") {
            // The first monitor whose primary flag is true is answered, or null when no monitor
            // has it.
            auto primary = std::ranges::find_if(*monitors, &Monitor::primary);
            return call.resolve(primary == monitors->end() ? nlohmann::json(nullptr)
                                                           : monitor_json(*primary));
        }
        // Only available_monitors is left at this point. It answers every monitor in list order,
        // or an empty array when there are none.
        nlohmann::json list = nlohmann::json::array();
        for (const auto& monitor : *monitors) {
            list.push_back(monitor_json(monitor));
        }
        call.resolve(list);
    }
};

} // namespace

// Each call builds a new, separate instance of the command group.
std::unique_ptr<Plugin> make_window_command_group() {
    return std::make_unique<WindowPlugin>();
}

} // namespace vonu::shell

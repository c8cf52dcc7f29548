// The "window" command group. Each command acts on the window its `label` names, or on the
// calling window when the page names none.
#include "app_state.hpp"
#include "vonu/shell/core_plugins.hpp"

namespace vonu::shell {
namespace {

class WindowPlugin final : public Plugin {
public:
    std::string_view name() const override { return "window"; }

    void invoke(AppHandle app, Invocation call) override {
        const auto command = call.command_name();
        if (command == "get_all_windows") {
            nlohmann::json labels = nlohmann::json::array();
            for (const auto& window : app.windows()) {
                labels.push_back(window.label());
            }
            return call.resolve(labels);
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
            return call.resolve(nlohmann::json{{"width", size->width}, {"height", size->height}});
        }
        call.reject(nlohmann::json("unknown command " + call.command()));
    }
};

} // namespace

std::unique_ptr<Plugin> make_window_command_group() { return std::make_unique<WindowPlugin>(); }

} // namespace vonu::shell

// Exit and restart for the page. Both become exit requests of the run loop, so the run-event
// handler sees them like any other; the page's call is answered first, while it can still read it.
#include <limits>

#include "vonu/shell/plugins/plugins.hpp"

namespace vonu::shell::plugins {
namespace {

class Process final : public Plugin {
public:
    std::string_view name() const override { return "process"; }

    void invoke(AppHandle app, Invocation call) override {
        const auto command = call.command_name();
        if (command == "exit") {
            const auto& args = call.args();
            int code = 0;
            if (auto it = args.find("code"); it != args.end() && !it->is_null()) {
                if (!it->is_number_integer() || it->get<std::int64_t>() < std::numeric_limits<int>::min() ||
                    it->get<std::int64_t>() > std::numeric_limits<int>::max()) {
                    return call.reject(nlohmann::json(
                        invalid_args_message(call.command(), "code", "expected a 32-bit signed integer")));
                }
                code = it->get<int>();
            }
            call.resolve(nlohmann::json(nullptr));
            // Posted so the answer leaves before the loop starts to end.
            app.post([app, code] { app.exit(code); });
            return;
        }
        if (command == "restart") {
            call.resolve(nlohmann::json(nullptr));
            app.post([app] { app.restart(); });
            return;
        }
        call.reject(nlohmann::json("unknown command " + call.command()));
    }
};

} // namespace

std::unique_ptr<Plugin> make_process_plugin() {
    return std::make_unique<Process>();
}

} // namespace vonu::shell::plugins

// The "event" command group: pages listen to, stop listening to and emit events.
#include "app_state.hpp"
#include "vonu/shell/core_plugins.hpp"

namespace vonu::shell {
namespace {

// Answers "listen", "unlisten", "emit" and "emit_to". Listeners live in AppState::page_listeners
// under the state's mutex, keyed by the id that "listen" hands back.
class EventPlugin final : public Plugin {
public:
    std::string_view name() const override { return "event"; }

    void invoke(AppHandle app, Invocation call) override {
        const auto command = call.command_name();
        const auto& args = call.args();
        // Only a non-empty string made of the allowed characters counts; a missing or non-string
        // value gives nullopt as well.
        auto event_name = [&]() -> std::optional<std::string> {
            auto it = args.find("event");
            if (it == args.end() || !it->is_string() || !valid_event_name(it->get<std::string>())) {
                return std::nullopt;
            }
            return it->get<std::string>();
        };
        auto bad_event = [&] {
            call.reject(nlohmann::json(invalid_args_message(
                call.command(), "event",
                "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.")));
        };
        if (command == "listen") {
            auto event = event_name();
            if (!event) {
                return bad_event();
            }
            auto handler = args.find("handler");
            if (handler == args.end() || !handler->is_number_unsigned()) {
                return call.reject(nlohmann::json(invalid_args_message(call.command(), "handler",
                                                                       "expected a callback id")));
            }
            auto state = app.state();
            std::uint64_t id = 0;
            {
                // The lock covers only taking the next id and inserting, never a callback. The
                // counter starts at 1 and each listen takes a fresh value.
                std::lock_guard lock(state->mutex);
                id = state->next_listener_id++;
                // The record ties the page's callback id to the calling window and document, so
                // delivery can aim at that window and document.
                state->page_listeners.emplace(id, detail::PageListener{call.caller().window_label, *event,
                                                                       handler->get<std::uint64_t>(),
                                                                       call.caller().document});
            }
            // The page passes this id back as "eventId" to stop listening.
            return call.resolve(nlohmann::json(id));
        }
        if (command == "unlisten") {
            auto event = event_name();
            if (!event) {
                return bad_event();
            }
            auto event_id = args.find("eventId");
            if (event_id == args.end() || !event_id->is_number_unsigned()) {
                return call.reject(nlohmann::json(invalid_args_message(call.command(), "eventId",
                                                                       "expected an event id")));
            }
            auto state = app.state();
            {
                std::lock_guard lock(state->mutex);
                auto it = state->page_listeners.find(event_id->get<std::uint64_t>());
                // A listener is removed only when its event and window also match the caller's. An
                // unknown or foreign id is left alone, and the call still resolves with null.
                if (it != state->page_listeners.end() && it->second.event == *event &&
                    it->second.window_label == call.caller().window_label) {
                    state->page_listeners.erase(it);
                }
            }
            return call.resolve(nlohmann::json(nullptr));
        }
        if (command == "emit" || command == "emit_to") {
            auto event = event_name();
            if (!event) {
                return bad_event();
            }
            // A missing payload is sent as null.
            nlohmann::json payload = args.contains("payload") ? args["payload"] : nlohmann::json(nullptr);
            Result<> sent;
            if (command == "emit_to") {
                auto target = args.find("target");
                std::string label;
                // The target may be a bare label such as "main" or an object such as {"label":
                // "main"}; anything else is refused.
                if (target != args.end() && target->is_string()) {
                    label = target->get<std::string>();
                } else if (target != args.end() && target->is_object() && target->contains("label") &&
                           (*target)["label"].is_string()) {
                    label = (*target)["label"].get<std::string>();
                } else {
                    return call.reject(nlohmann::json(
                        invalid_args_message(call.command(), "target", "expected a window label")));
                }
                sent = app.emit_to(label, *event, payload);
            } else {
                sent = app.emit(*event, payload);
            }
            // A failed emit is handed back to the page as its error.
            if (!sent) {
                return call.reject(sent.error());
            }
            return call.resolve(nlohmann::json(nullptr));
        }
        call.reject(nlohmann::json("unknown command " + call.command()));
    }

private:
    // For example, "app:ready" and "file/drop-1" pass, while "" and "my event" fail. The unsigned
    // char cast keeps std::isalnum defined for bytes above 127.
    static bool valid_event_name(const std::string& name) {
        return !name.empty() && std::ranges::all_of(name, [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
        });
    }
};

} // namespace

// Builds the built-in command groups in a fixed order. The menu groups get a copy of the resource
// table pointer and the core groups get the same pointer moved in, so all of them share one table.
std::vector<std::unique_ptr<Plugin>> make_core_plugins(std::shared_ptr<ResourceTable> resources) {
    std::vector<std::unique_ptr<Plugin>> plugins;
    plugins.push_back(std::make_unique<EventPlugin>());
    plugins.push_back(make_window_command_group());
    plugins.push_back(make_webview_command_group());
    for (auto& group : make_menu_command_groups(resources)) {
        plugins.push_back(std::move(group));
    }
    for (auto& group : make_core_command_groups(std::move(resources))) {
        plugins.push_back(std::move(group));
    }
    return plugins;
}

} // namespace vonu::shell

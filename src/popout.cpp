/*
 * Opens, shows or hides the pop-out chat window, and answers the page's one application command.
 * handle_command checks the command name and the shape of its arguments, turning each wrong case
 * into a rejection text. It then passes the optional agent id to toggle_popout and resolves with
 * null, or rejects with the creation error. toggle_popout finds the window by its label, and it
 * uses the agent id only when it has to make the window; an existing window keeps its page.
 */
#include "popout.hpp"

namespace vonu::app {

shell::Result<> toggle_popout(shell::AppHandle app, std::optional<std::string> agent_id) {
    auto window = app.get_window(popout_label);
    if (!window) {
        // The id goes into the path as it is: the page's route reads it back verbatim.
        shell::WindowConfig config{.label = std::string(popout_label),
                                   .url = "/chat/" + agent_id.value_or(""),
                                   .title = "Vonu Chat",
                                   .width = 460,
                                   .height = 620,
                                   .min_width = 360,
                                   .min_height = 480,
                                   .resizable = true,
                                   .always_on_top = false};
        auto created = app.create_window(std::move(config));
        if (!created) {
            return std::unexpected(created.error());
        }
        return {};
    }
    // A failed query counts as hidden or unfocused, so the window is then shown and focused rather
    // than hidden.
    const bool visible = window->is_visible().value_or(false);
    const bool focused = visible && window->is_focused().value_or(false);
    // A window that is visible but behind others is raised instead, so a press brings it to the
    // front before a second press hides it.
    if (visible && focused) {
        (void)window->hide();
        return {};
    }
    (void)window->show();
    (void)window->set_focus();
    return {};
}

namespace {

// Describes a JSON value for the invalid-type texts. Scalars keep their dumped value in backticks,
// for example 5 becomes integer `5`; arrays and objects are named by kind, and anything else by
// the library's type name.
std::string json_type_name(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::boolean:
        return "boolean `" + value.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::array:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    default:
        return value.type_name();
    }
}

} // namespace

void handle_command(shell::AppHandle app, shell::Invocation call) {
    if (call.command() != "toggle_popout_chat") {
        call.reject(nlohmann::json("command " + call.command() + " not found"));
        return;
    }
    // A bytes payload has no agentId key to read, so it is refused with the invalid-args text for
    // that key.
    if (call.has_raw_body()) {
        call.reject(nlohmann::json(shell::invalid_args_message(
            "toggle_popout_chat", "agentId", "command toggle_popout_chat expected a value for key agentId but the IPC call used a bytes payload")));
        return;
    }
    std::optional<std::string> agent_id;
    const auto& args = call.args();
    if (!args.is_object()) {
        call.reject(nlohmann::json(shell::invalid_args_message(
            "toggle_popout_chat", "agentId", "invalid type: " + json_type_name(args) + ", expected a map")));
        return;
    }
    // A missing agentId and a null one both mean no id; the window then opens on /chat/ with an
    // empty id.
    if (auto it = args.find("agentId"); it != args.end() && !it->is_null()) {
        if (!it->is_string()) {
            call.reject(nlohmann::json(shell::invalid_args_message(
                "toggle_popout_chat", "agentId",
                "invalid type: " + json_type_name(*it) + ", expected a string")));
            return;
        }
        agent_id = it->get<std::string>();
    }
    auto result = toggle_popout(app, std::move(agent_id));
    if (!result) {
        call.reject(nlohmann::json(result.error().message));
        return;
    }
    call.resolve(nlohmann::json(nullptr));
}

} // namespace vonu::app

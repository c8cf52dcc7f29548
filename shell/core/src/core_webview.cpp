// The "webview" command group. Every window holds exactly one web view, which carries the
// window's label and fills the window.
#include <cmath>

#include "app_state.hpp"
#include "vonu/shell/core_plugins.hpp"

namespace vonu::shell {
namespace {

// Reads a page-sent window record (camelCase keys) into a window configuration; unknown keys
// are ignored, known keys of the wrong type are refused.
Result<WindowConfig> window_record(const std::string& command, const nlohmann::json& options) {
    // Builds the refusal for one field, prefixing the key with "options." so that, for example, a
    // bad width is reported against "options.width". Each check below returns through it at the
    // first wrong field.
    auto bad = [&](const char* key, const char* what) -> Result<WindowConfig> {
        return fail(invalid_args_message(command, std::string("options.") + key, what));
    };
    // Anything but a JSON object (an array, a string, null) is refused before any key is looked
    // up.
    if (!options.is_object()) {
        return fail(invalid_args_message(command, "options", "expected a window record"));
    }
    WindowConfig config;
    // This is the page used when "url" is absent or null. It has no scheme and no colon, so it
    // passes the address check below.
    config.url = "index.html";
    auto label = options.find("label");
    // The label is the only required key. A missing label or a non-string label refuses the whole
    // record.
    if (label == options.end() || !label->is_string()) {
        return bad("label", "expected a window label");
    }
    config.label = label->get<std::string>();
    // The url and the title follow one rule. An absent or null value keeps the default, and any
    // other non-string is refused.
    for (const auto& [key, target] : {std::pair{"url", &config.url}, std::pair{"title", &config.title}}) {
        if (auto it = options.find(key); it != options.end() && !it->is_null()) {
            if (!it->is_string()) {
                return bad(key, "expected a string");
            }
            *target = it->get<std::string>();
        }
    }
    // Pages of the shell's own origin or of the web; no local files and no script addresses.
    if (const auto scheme_end = config.url.find("://"); scheme_end != std::string::npos) {
        const std::string scheme = config.url.substr(0, scheme_end);
        if (scheme != "https" && scheme != "http" && scheme != asset_scheme) {
            return bad("url", "expected a page of the application or an http(s) address");
        }
    } else if (config.url.find(':') != std::string::npos && config.url.find(':') < config.url.find('/')) {
        // This branch handles addresses without "://" whose first colon comes before the first
        // slash. When there is no slash, find returns npos, so any colon counts. "about:blank" is
        // therefore refused, while "pages/a:b.html" passes because its colon follows a slash.
        return bad("url", "expected a page of the application or an http(s) address");
    }
    // Sizes and places the window system can hold; anything else is refused here rather than
    // turned into an integer it cannot hold.
    constexpr double max_side = 1 << 15;
    // The limits are 1 << 15 = 32768 pixels for a side and 1 << 20 = 1048576 for an offset, kept
    // as doubles so the comparisons need no conversion.
    constexpr double max_offset = 1 << 20;
    for (const auto& [key, target] :
         {std::pair{"width", &config.width}, std::pair{"height", &config.height}}) {
        if (auto it = options.find(key); it != options.end() && !it->is_null()) {
            // The negated test refuses anything that does not compare greater than zero, zero
            // included. For example 0 is refused, 32768 is accepted and 32769 is refused.
            if (!it->is_number() || !(it->get<double>() > 0) || it->get<double>() > max_side) {
                return bad(key, "expected a positive number of pixels");
            }
            *target = it->get<double>();
        }
    }
    for (const auto& [key, target] :
         {std::pair{"minWidth", &config.min_width}, std::pair{"minHeight", &config.min_height},
          std::pair{"maxWidth", &config.max_width}, std::pair{"maxHeight", &config.max_height}}) {
        if (auto it = options.find(key); it != options.end() && !it->is_null()) {
            // Unlike width and height, the minimum and maximum sizes may be zero. Negative values
            // and values above 32768 are still refused.
            if (!it->is_number() || !(it->get<double>() >= 0) || it->get<double>() > max_side) {
                return bad(key, "expected a number of pixels");
            }
            *target = it->get<double>();
        }
    }
    for (const auto& [key, target] : {std::pair{"x", &config.x}, std::pair{"y", &config.y}}) {
        if (auto it = options.find(key); it != options.end() && !it->is_null()) {
            // Offsets may be negative. Any value whose magnitude is at most 1048576 passes, so
            // -2000 is accepted and 2000000 is refused.
            if (!it->is_number() || !(std::abs(it->get<double>()) <= max_offset)) {
                return bad(key, "expected a number of pixels");
            }
            *target = it->get<double>();
        }
    }
    // The table maps each camelCase key to its boolean field. An absent or null key leaves the
    // field's default from WindowConfig.
    const std::pair<const char*, bool*> flags[] = {
        {"center", &config.center},
        {"resizable", &config.resizable},
        {"maximizable", &config.maximizable},
        {"minimizable", &config.minimizable},
        {"closable", &config.closable},
        {"focus", &config.focus},
        {"focusable", &config.focusable},
        {"visible", &config.visible},
        {"decorations", &config.decorations},
        {"shadow", &config.shadow},
        {"dragDropEnabled", &config.drag_drop_enabled},
        {"allowLinkPreview", &config.allow_link_preview},
        {"fullscreen", &config.fullscreen},
        {"transparent", &config.transparent},
        {"maximized", &config.maximized},
        {"alwaysOnTop", &config.always_on_top},
        {"alwaysOnBottom", &config.always_on_bottom},
        {"visibleOnAllWorkspaces", &config.visible_on_all_workspaces},
        {"contentProtected", &config.content_protected},
        {"skipTaskbar", &config.skip_taskbar},
        {"hiddenTitle", &config.hidden_title},
        {"acceptFirstMouse", &config.accept_first_mouse},
        {"incognito", &config.incognito},
        {"zoomHotkeysEnabled", &config.zoom_hotkeys_enabled},
        {"browserExtensionsEnabled", &config.browser_extensions_enabled},
        {"useHttpsScheme", &config.use_https_scheme},
        {"javascriptDisabled", &config.javascript_disabled},
    };
    for (const auto& [key, target] : flags) {
        if (auto it = options.find(key); it != options.end() && !it->is_null()) {
            if (!it->is_boolean()) {
                return bad(key, "expected true or false");
            }
            *target = it->get<bool>();
        }
    }
    // This key is read apart from the table, but it keeps the same rule: absent or null is
    // skipped, and a non-boolean is refused.
    if (auto it = options.find("devtools"); it != options.end() && !it->is_null()) {
        if (!it->is_boolean()) {
            return bad("devtools", "expected true or false");
        }
        config.devtools = it->get<bool>();
    }
    // Either a flag or the margins to keep from the screen's edges; both keep the window on it.
    if (auto it = options.find("preventOverflow"); it != options.end() && !it->is_null()) {
        if (!it->is_boolean() && !it->is_object()) {
            return bad("preventOverflow", "expected true, false or margins");
        }
        // An object of margins counts as true. Its members are not read here, so {"top": 10} and
        // true give the same configuration.
        config.prevent_overflow = it->is_object() || it->get<bool>();
    }
    // These fields are optional strings. A key that is absent or null leaves its field unset,
    // which keeps "not given" apart from any given text.
    const std::pair<const char*, std::optional<std::string>*> texts[] = {
        {"userAgent", &config.user_agent},
        {"theme", &config.theme},
        {"backgroundColor", &config.background_color},
        {"proxyUrl", &config.proxy_url},
        {"parent", &config.parent},
        {"additionalBrowserArgs", &config.additional_browser_args},
        {"tabbingIdentifier", &config.tabbing_identifier},
        {"dataDirectory", &config.data_directory},
        {"dataStoreIdentifier", &config.data_store_identifier},
    };
    for (const auto& [key, target] : texts) {
        if (auto it = options.find(key); it != options.end() && !it->is_null()) {
            if (!it->is_string()) {
                return bad(key, "expected a string");
            }
            *target = it->get<std::string>();
        }
    }
    // The theme is checked only after it has been read as a string. The comparison is exact, so
    // "Dark" is refused.
    if (config.theme && *config.theme != "light" && *config.theme != "dark") {
        return bad("theme", "expected \"light\" or \"dark\"");
    }
    // These three strings are stored as sent; their values are not checked here.
    for (const auto& [key, target] :
         {std::pair{"titleBarStyle", &config.title_bar_style},
          std::pair{"backgroundThrottling", &config.background_throttling},
          std::pair{"scrollBarStyle", &config.scroll_bar_style}}) {
        if (auto it = options.find(key); it != options.end() && !it->is_null()) {
            if (!it->is_string()) {
                return bad(key, "expected a string");
            }
            *target = it->get<std::string>();
        }
    }
    // The effects are copied as whatever JSON value the page sent, with no type check here.
    if (auto it = options.find("windowEffects"); it != options.end() && !it->is_null()) {
        config.window_effects = *it;
    }
    return config;
}

class WebviewPlugin final : public Plugin {
public:
    std::string_view name() const override { return "webview"; }

    // Two commands need no existing web view. Every other command first settles a label and finds
    // its window. Each branch returns after calling resolve or reject exactly once.
    void invoke(AppHandle app, Invocation call) override {
        const auto command = call.command_name();
        const auto& args = call.args();
        if (command == "get_all_webviews") {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& window : app.windows()) {
                // Both keys carry the same window label.
                list.push_back({{"label", window.label()}, {"windowLabel", window.label()}});
            }
            return call.resolve(list);
        }
        if (command == "create_webview_window") {
            auto options = args.find("options");
            // A missing "options" key gets the same message that window_record gives for a value
            // that is not an object.
            if (options == args.end()) {
                return call.reject(nlohmann::json(
                    invalid_args_message(call.command(), "options", "expected a window record")));
            }
            auto config = window_record(call.command(), *options);
            if (!config) {
                return call.reject(config.error());
            }
            // The configuration is moved into create_window. A failure there is passed back as the
            // rejection, and success resolves null, so the page gets no handle back.
            auto created = app.create_window(std::move(*config));
            if (!created) {
                return call.reject(created.error());
            }
            return call.resolve(nlohmann::json(nullptr));
        }
        // The caller's own web view is the default. A "label" that is absent or null keeps it.
        std::string label = call.caller().webview_label;
        if (auto it = args.find("label"); it != args.end() && !it->is_null()) {
            if (!it->is_string()) {
                return call.reject(nlohmann::json(
                    invalid_args_message(call.command(), "label", "expected a web view label")));
            }
            label = it->get<std::string>();
        }
        auto window = app.get_window(label);
        if (!window) {
            // The rejection text includes the label, for example "webview not found: main".
            return call.reject(nlohmann::json("webview not found: " + label));
        }
        if (command == "webview_position") {
            // The web view fills its window.
            return call.resolve(nlohmann::json{{"x", 0}, {"y", 0}});
        }
        if (command == "webview_size") {
            auto size = window->inner_size();
            if (!size) {
                return call.reject(size.error());
            }
            auto details = window->details();
            // If the details cannot be read, a scale of 1 is used rather than rejecting. A logical
            // 800×600 at scale 1.5 is answered as 1200×900.
            const double scale = details ? details->scale_factor : 1;
            return call.resolve(
                nlohmann::json{{"width", size->width * scale}, {"height", size->height * scale}});
        }
        if (command == "internal_toggle_devtools") {
            auto state = app.state();
            // The toggle runs through on_main. The state handle and the label are captured by
            // copy, and the label is looked up again inside the task, where a miss gives the same
            // "webview not found" text.
            auto toggled = state->on_main<bool>([state, label]() -> Result<bool> {
                auto id = state->window_id(label);
                if (!id) {
                    return fail("webview not found: " + label);
                }
                return state->backend->toggle_devtools(*id);
            });
            if (!toggled) {
                return call.reject(toggled.error());
            }
            return call.resolve(nlohmann::json(nullptr));
        }
        // Any other command name is rejected with the full command it came as.
        call.reject(nlohmann::json("unknown command " + call.command()));
    }
};

} // namespace

// Each call builds a new, separate instance of the command group.
std::unique_ptr<Plugin> make_webview_command_group() {
    return std::make_unique<WebviewPlugin>();
}

} // namespace vonu::shell

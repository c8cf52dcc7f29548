// System-wide hot keys: registered by the product or by the page, reported to the app-wide
// handler and, for the page's own registrations, to the page's callback.
#include <algorithm>
#include <cctype>

#include "vonu/shell/plugins/plugins.hpp"

namespace vonu::shell::plugins {

// Examples: "CommandOrControl+KeyA" is rewritten to "CommandOrControl+A" and ends with code
// "KeyA"; "Alt+Digit5" ends with "Digit5"; "Ctrl+f5" with "F5".
Result<Shortcut> parse_shortcut(std::string_view text) {
    // "KeyA" is a key code already; the accelerator parser knows plain keys only.
    std::string normalised(text);
    // With no '+' the whole text is the key, and it is only looked at when it is four characters
    // long, the length of "KeyA".
    if (auto plus = normalised.rfind('+'); plus != std::string::npos || normalised.size() == 4) {
        const auto start = plus == std::string::npos ? 0 : plus + 1;
        const std::string_view key = std::string_view(normalised).substr(start);
        if (key.size() == 4 && key.starts_with("Key")) {
            // Keeps everything up to and including the last '+' and replaces the key with its last
            // character, e.g. "Shift+KeyB" becomes "Shift+B".
            normalised = normalised.substr(0, start) + std::string(1, key[3]);
        } else if (key.size() == 6 && key.starts_with("Digit")) {
            normalised = normalised.substr(0, start) + std::string(1, key[5]);
        }
    }
    auto accelerator = parse_accelerator(normalised);
    if (!accelerator) {
        return std::unexpected(accelerator.error());
    }
    // The modifiers from parse_accelerator are kept as they are; only the key is turned into a
    // code below.
    Shortcut shortcut{.modifiers = accelerator->modifiers, .code = {}};
    const std::string& key = accelerator->key;
    // A single letter is upper-cased, so "a" and "A" both give "KeyA".
    if (key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0])) != 0) {
        shortcut.code = std::string("Key") + static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
    } else if (key.size() == 1 && std::isdigit(static_cast<unsigned char>(key[0])) != 0) {
        shortcut.code = "Digit" + key;
    } else if ((key[0] == 'F' || key[0] == 'f') && key.size() > 1) {
        shortcut.code = "F" + key.substr(1);
    } else if (key == "Space" || key == "space") {
        shortcut.code = "Space";
    } else {
        // Any other key, such as "Enter", is rejected with its text in the message.
        return fail("unsupported shortcut key `" + key + "`");
    }
    return shortcut;
}

namespace {

// text and page_callback are only filled in when the page registers; a registration by the product
// carries neither.
struct Registration {
    Shortcut shortcut;
    std::string text;
    // The page's callback, when the page registered it.
    std::optional<std::pair<std::string, std::uint64_t>> page_callback;
};

// register_shortcut and the page's commands both go through add, which records a Registration in
// m_registered; on_press later finds that Registration by its shortcut.
class GlobalShortcut final : public GlobalShortcutPlugin {
public:
    explicit GlobalShortcut(ShortcutHandler handler) : m_handler(std::move(handler)) {}
    std::string_view name() const override { return "global-shortcut"; }

    // With no page callback, a press of this shortcut reaches only m_handler.
    Result<> register_shortcut(AppHandle app, const Shortcut& shortcut) override {
        return add(app, Registration{.shortcut = shortcut, .text = {}, .page_callback = std::nullopt});
    }

    // Removes the first matching Registration and then returns whatever the app reports when it
    // releases the hot key.
    Result<> unregister_shortcut(AppHandle app, const Shortcut& shortcut) override {
        auto it = std::ranges::find_if(m_registered, [&](const auto& r) { return r.shortcut == shortcut; });
        if (it == m_registered.end()) {
            return fail("shortcut is not registered");
        }
        m_registered.erase(it);
        return app.unregister_hotkey(shortcut);
    }

    bool is_registered(const Shortcut& shortcut) const override {
        return std::ranges::any_of(m_registered, [&](const auto& r) { return r.shortcut == shortcut; });
    }

    void invoke(AppHandle app, Invocation call) override {
        const auto command = call.command_name();
        const auto& args = call.args();
        // Both "shortcuts" and "shortcut" are read and their texts joined in that order; any value
        // that is neither a string nor a list of strings rejects the whole call.
        auto texts = [&]() -> std::optional<std::vector<std::string>> {
            std::vector<std::string> list;
            for (const char* key : {"shortcuts", "shortcut"}) {
                auto it = args.find(key);
                if (it == args.end()) {
                    continue;
                }
                if (it->is_string()) {
                    list.push_back(it->get<std::string>());
                } else if (it->is_array() && std::ranges::all_of(*it, [](const auto& v) { return v.is_string(); })) {
                    for (const auto& value : *it) {
                        list.push_back(value.get<std::string>());
                    }
                } else {
                    return std::nullopt;
                }
            }
            return list;
        }();
        if (!texts || texts->empty()) {
            return call.reject(nlohmann::json(
                invalid_args_message(call.command(), "shortcuts", "expected a shortcut or a list of shortcuts")));
        }
        std::vector<Shortcut> shortcuts;
        // Every text is parsed before any is registered or unregistered, so one bad text rejects
        // the call with nothing changed.
        for (const auto& text : *texts) {
            auto parsed = parse_shortcut(text);
            if (!parsed) {
                return call.reject(parsed.error());
            }
            shortcuts.push_back(*parsed);
        }
        if (command == "is_registered") {
            // Only the first shortcut given is checked.
            return call.resolve(nlohmann::json(is_registered(shortcuts.front())));
        }
        if (command == "register" || command == "register_all") {
            std::optional<std::pair<std::string, std::uint64_t>> callback;
            // The handler id counts only as an unsigned integer; together with the caller's window
            // label it is shared by all shortcuts of this call.
            if (auto handler = args.find("handler"); handler != args.end() && handler->is_number_unsigned()) {
                callback = std::make_pair(call.caller().window_label, handler->get<std::uint64_t>());
            }
            for (std::size_t i = 0; i < shortcuts.size(); ++i) {
                // Checks m_registered, which already holds the shortcuts added earlier in this
                // loop, so a text repeated within one call is rejected at its second copy.
                if (is_registered(shortcuts[i])) {
                    return call.reject(nlohmann::json("shortcut " + (*texts)[i] + " is already registered"));
                }
                if (auto added = add(app, Registration{shortcuts[i], (*texts)[i], callback}); !added) {
                    return call.reject(added.error());
                }
            }
            return call.resolve(nlohmann::json(nullptr));
        }
        if (command == "unregister" || command == "unregister_all") {
            for (const auto& shortcut : shortcuts) {
                (void)unregister_shortcut(app, shortcut);
            }
            return call.resolve(nlohmann::json(nullptr));
        }
        call.reject(nlohmann::json("unknown command " + call.command()));
    }

private:
    // The app registers the hot key first, and m_registered grows only when that succeeds.
    Result<> add(AppHandle app, Registration registration) {
        const Shortcut shortcut = registration.shortcut;
        // The callback captures the shortcut by value and looks its Registration up at press time,
        // so it sees later changes to m_registered.
        auto registered = app.register_hotkey(shortcut, [this, app, shortcut](HotKeyState state) {
            on_press(app, shortcut, state);
        });
        if (!registered) {
            return registered;
        }
        m_registered.push_back(std::move(registration));
        return {};
    }

    void on_press(AppHandle app, const Shortcut& shortcut, HotKeyState state) {
        auto it = std::ranges::find_if(m_registered, [&](const auto& r) { return r.shortcut == shortcut; });
        // If the Registration has been removed, or was made without a page callback, only
        // m_handler is called.
        if (it != m_registered.end() && it->page_callback) {
            if (auto window = app.get_window(it->page_callback->first)) {
                (void)window->call_page_callback(
                    it->page_callback->second,
                    {{"shortcut", it->text}, {"state", state == HotKeyState::pressed ? "Pressed" : "Released"}});
            }
        }
        // The handler may be empty, so it is tested before each call.
        if (m_handler) {
            m_handler(app, shortcut, ShortcutEvent{.state = state});
        }
    }

    ShortcutHandler m_handler;
    // In registration order; lookups return the first match.
    std::vector<Registration> m_registered;
};

} // namespace

std::unique_ptr<Plugin> make_global_shortcut_plugin(ShortcutHandler handler) {
    return std::make_unique<GlobalShortcut>(std::move(handler));
}

} // namespace vonu::shell::plugins

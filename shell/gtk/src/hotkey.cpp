// Global hot keys through an X11 key grab. Keys are grabbed by their key codes (cooked
// accelerators off), so a hot key follows the key's position, not the layout's character.
#include <keybinder.h>

#include "gtk_backend.hpp"

namespace vonu::shell::gtk {
namespace {

struct HotKeyContext {
    std::function<void(HotKeyState)> handler;
};

void on_hotkey(const char* /*keystring*/, void* data) {
    auto* context = static_cast<HotKeyContext*>(data);
    try {
        // The grab reports presses only.
        context->handler(HotKeyState::pressed);
    } catch (...) {
    }
}

void free_hotkey_context(void* data) { delete static_cast<HotKeyContext*>(data); }

Result<std::string> keystring_for(const HotKey& key) {
    std::string name;
    const std::string& code = key.code;
    if (code.size() == 4 && code.starts_with("Key") && g_ascii_isupper(code[3])) {
        name = std::string(1, static_cast<char>(g_ascii_tolower(code[3])));
    } else if (code.size() == 6 && code.starts_with("Digit") && g_ascii_isdigit(code[5])) {
        name = code.substr(5);
    } else if (code.size() >= 2 && code[0] == 'F' && g_ascii_isdigit(code[1])) {
        name = code;
    } else if (code == "Space") {
        name = "space";
    } else if (code == "Enter") {
        name = "Return";
    } else if (code == "Escape") {
        name = "Escape";
    } else {
        return fail("unsupported hot key code `" + code + "`");
    }
    std::string keystring;
    if ((key.modifiers & modifier::control) != 0) {
        keystring += "<Control>";
    }
    if ((key.modifiers & modifier::alt) != 0) {
        keystring += "<Alt>";
    }
    if ((key.modifiers & modifier::shift) != 0) {
        keystring += "<Shift>";
    }
    if ((key.modifiers & modifier::super) != 0) {
        keystring += "<Super>";
    }
    return keystring + name;
}

} // namespace

Result<> GtkBackend::register_hotkey(const HotKey& key, std::function<void(HotKeyState)> handler) {
    if (!m_keybinder_ready) {
        keybinder_init();
        keybinder_set_use_cooked_accelerators(FALSE);
        m_keybinder_ready = true;
    }
    if (keybinder_supported() == FALSE) {
        return fail("global hot keys are not supported in this session");
    }
    auto keystring = keystring_for(key);
    if (!keystring) {
        return std::unexpected(keystring.error());
    }
    if (keybinder_bind_full(keystring->c_str(), on_hotkey, new HotKeyContext{std::move(handler)},
                            free_hotkey_context) == FALSE) {
        return fail("the hot key " + *keystring + " is held by another program");
    }
    return {};
}

Result<> GtkBackend::unregister_hotkey(const HotKey& key) {
    auto keystring = keystring_for(key);
    if (!keystring) {
        return std::unexpected(keystring.error());
    }
    keybinder_unbind_all(keystring->c_str());
    return {};
}

} // namespace vonu::shell::gtk

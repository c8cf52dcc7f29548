// Global hot keys on X11: a passive grab of the key code of the physical key the hot key names.
// The key code is found by the key's XKB name ("AC01" is the A position of a US keyboard), not
// by the symbol the layout puts there, so the hot key stays on its key whatever the layout types.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <cstring>
#include <optional>

#include "hotkeys.hpp"

namespace vonu::shell::gtk {

namespace {

// The XKB name of the key in the position a key code names, on a US keyboard.
std::optional<std::string> xkb_key_name(std::string_view code) {
    if (code.size() == 4 && code.starts_with("Key") && g_ascii_isupper(code[3])) {
        for (const auto& [row, prefix] : {std::pair{"QWERTYUIOP", "AD"}, std::pair{"ASDFGHJKL", "AC"},
                                          std::pair{"ZXCVBNM", "AB"}}) {
            if (const char* at = std::strchr(row, code[3])) {
                return std::string(prefix) + (at - row + 1 < 10 ? "0" : "") + std::to_string(at - row + 1);
            }
        }
    }
    if (code.size() == 6 && code.starts_with("Digit") && g_ascii_isdigit(code[5])) {
        // The digit row starts at 1 and ends at 0.
        const int place = code[5] == '0' ? 10 : code[5] - '0';
        return std::string("AE") + (place < 10 ? "0" : "") + std::to_string(place);
    }
    if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F' && g_ascii_isdigit(code[1]) &&
        (code.size() == 2 || g_ascii_isdigit(code[2]))) {
        const int number = std::stoi(std::string(code.substr(1)));
        if (number >= 1 && number <= 24) {
            return std::string("FK") + (number < 10 ? "0" : "") + std::to_string(number);
        }
    }
    if (code == "Space") {
        return "SPCE";
    }
    if (code == "Enter") {
        return "RTRN";
    }
    if (code == "Escape") {
        return "ESC";
    }
    return std::nullopt;
}

bool same_name(const char (&field)[XkbKeyNameLength], const std::string& name) {
    return std::strncmp(field, name.c_str(), XkbKeyNameLength) == 0;
}

// The key code that carries an XKB key name (or one of its aliases) on the display's keyboard.
std::optional<KeyCode> key_code_named(Display* display, const std::string& name) {
    XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd);
    if (keyboard == nullptr) {
        return std::nullopt;
    }
    if (XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, keyboard) != Success) {
        XkbFreeKeyboard(keyboard, 0, True);
        return std::nullopt;
    }
    std::optional<KeyCode> found;
    if (keyboard->names != nullptr && keyboard->names->keys != nullptr) {
        std::string wanted = name;
        for (int i = 0; i < keyboard->names->num_key_aliases; ++i) {
            if (same_name(keyboard->names->key_aliases[i].alias, name)) {
                wanted.assign(keyboard->names->key_aliases[i].real,
                              strnlen(keyboard->names->key_aliases[i].real, XkbKeyNameLength));
            }
        }
        for (int code = keyboard->min_key_code; code <= keyboard->max_key_code && !found; ++code) {
            if (same_name(keyboard->names->keys[code].name, wanted)) {
                found = static_cast<KeyCode>(code);
            }
        }
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return found;
}

unsigned modifier_of(Display* display, KeySym symbol, unsigned fallback) {
    const unsigned mask = XkbKeysymToModifiers(display, symbol);
    return mask != 0 ? mask : fallback;
}

constexpr unsigned real_modifiers = ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask |
                                    Mod4Mask | Mod5Mask;

} // namespace

struct X11HotKeys::Grab {
    HotKey key;
    KeyCode code = 0;
    unsigned modifiers = 0;
    // Caps Lock and Num Lock, which may be on or off.
    unsigned locks = 0;
    HotKeyHandler handler;
    // Held down: a held key repeats its press, which is not a new press.
    bool down = false;

    std::vector<unsigned> combinations() const {
        std::vector<unsigned> all;
        for (unsigned lock : {0u, unsigned(LockMask), locks & ~unsigned(LockMask), locks}) {
            if (std::ranges::find(all, modifiers | lock) == all.end()) {
                all.push_back(modifiers | lock);
            }
        }
        return all;
    }
};

X11HotKeys::X11HotKeys(GdkDisplay* display)
    : m_display(display), m_root(gdk_screen_get_root_window(gdk_display_get_default_screen(display))) {
    gdk_window_add_filter(m_root, &X11HotKeys::filter, this);
}

X11HotKeys::~X11HotKeys() {
    gdk_window_remove_filter(m_root, &X11HotKeys::filter, this);
    for (const auto& grab : m_grabs) {
        ungrab(*grab);
    }
}

void X11HotKeys::ungrab(const Grab& grab) {
    Display* display = GDK_DISPLAY_XDISPLAY(m_display);
    const Window root = GDK_WINDOW_XID(m_root);
    gdk_x11_display_error_trap_push(m_display);
    for (unsigned modifiers : grab.combinations()) {
        XUngrabKey(display, grab.code, modifiers, root);
    }
    gdk_x11_display_error_trap_pop_ignored(m_display);
}

Result<> X11HotKeys::grab(const HotKey& key, HotKeyHandler handler) {
    const auto name = xkb_key_name(key.code);
    if (!name) {
        return fail("unsupported hot key code `" + key.code + "`");
    }
    Display* display = GDK_DISPLAY_XDISPLAY(m_display);
    const auto code = key_code_named(display, *name);
    if (!code) {
        return fail("the keyboard has no key at the position of " + key.code);
    }
    auto grab = std::make_shared<Grab>();
    grab->key = key;
    grab->code = *code;
    grab->handler = std::move(handler);
    grab->locks = LockMask | modifier_of(display, XK_Num_Lock, Mod2Mask);
    if ((key.modifiers & modifier::shift) != 0) {
        grab->modifiers |= ShiftMask;
    }
    if ((key.modifiers & modifier::control) != 0) {
        grab->modifiers |= ControlMask;
    }
    if ((key.modifiers & modifier::alt) != 0) {
        grab->modifiers |= modifier_of(display, XK_Alt_L, Mod1Mask);
    }
    if ((key.modifiers & modifier::super) != 0) {
        grab->modifiers |= modifier_of(display, XK_Super_L, Mod4Mask);
    }
    grab->locks &= ~grab->modifiers;
    const Window root = GDK_WINDOW_XID(m_root);
    // A key another client grabbed already is refused with BadAccess, reported asynchronously:
    // the trap waits for it.
    gdk_x11_display_error_trap_push(m_display);
    for (unsigned modifiers : grab->combinations()) {
        XGrabKey(display, *code, modifiers, root, False, GrabModeAsync, GrabModeAsync);
    }
    if (gdk_x11_display_error_trap_pop(m_display) != 0) {
        ungrab(*grab);
        return fail("the hot key is held by another program");
    }
    m_grabs.push_back(std::move(grab));
    return {};
}

Result<> X11HotKeys::release(const HotKey& key) {
    auto it = std::ranges::find_if(m_grabs, [&](const auto& grab) { return grab->key == key; });
    if (it == m_grabs.end()) {
        return fail("the hot key is not registered");
    }
    ungrab(**it);
    m_grabs.erase(it);
    return {};
}

GdkFilterReturn X11HotKeys::filter(GdkXEvent* xevent, GdkEvent* /*event*/, gpointer data) {
    auto* self = static_cast<X11HotKeys*>(data);
    const auto* event = static_cast<const XEvent*>(xevent);
    if (event->type != KeyPress && event->type != KeyRelease) {
        return GDK_FILTER_CONTINUE;
    }
    const XKeyEvent& key = event->xkey;
    for (const auto& grab : self->m_grabs) {
        if (grab->code != key.keycode) {
            continue;
        }
        std::optional<HotKeyState> state;
        if (event->type == KeyPress && (key.state & real_modifiers & ~grab->locks) == grab->modifiers) {
            if (!grab->down) {
                state = HotKeyState::pressed;
            }
            grab->down = true;
        } else if (event->type == KeyRelease && grab->down) {
            // The grab holds the keyboard until the key goes up, whatever was let go first.
            grab->down = false;
            state = HotKeyState::released;
        }
        if (!state) {
            continue;
        }
        // The handler may release this very hot key.
        auto held = grab;
        try {
            held->handler(*state);
        } catch (...) {
            // Nothing thrown may cross into GDK.
        }
        return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
}

} // namespace vonu::shell::gtk

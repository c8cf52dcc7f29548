/*
 * Sends fake key events to the X server through XTest, over a display connection that the
 * constructor opens and the destructor closes. Every method after construction uses that
 * connection and needs connected() to be true. chord and toggle press and release keys and then
 * call XSync, which blocks until the server has handled the requests. locked reads the locked
 * modifiers from the server's XKB state.
 */
#include "keyboard.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <initializer_list>

namespace vonu::test {
namespace {

Display* display_of(void* display) { return static_cast<Display*>(display); }

KeySym symbol_of(Lock lock) { return lock == Lock::caps ? XK_Caps_Lock : XK_Num_Lock; }

} // namespace

Keyboard::Keyboard() : m_display(XOpenDisplay(nullptr)) {}

Keyboard::~Keyboard() {
    if (m_display != nullptr) {
        XCloseDisplay(display_of(m_display));
    }
}

void Keyboard::chord(unsigned code) {
    Display* display = display_of(m_display);
    const unsigned super = XKeysymToKeycode(display, XK_Super_L);
    const unsigned shift = XKeysymToKeycode(display, XK_Shift_L);
    // The modifiers go down before the key and come up after it, so the server sees the key while
    // both modifiers are held.
    for (unsigned key : {super, shift, code}) {
        XTestFakeKeyEvent(display, key, True, CurrentTime);
    }
    for (unsigned key : {code, shift, super}) {
        XTestFakeKeyEvent(display, key, False, CurrentTime);
    }
    XSync(display, False);
}

void Keyboard::toggle(Lock lock) {
    Display* display = display_of(m_display);
    const unsigned code = XKeysymToKeycode(display, symbol_of(lock));
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
}

bool Keyboard::locked(Lock lock) {
    Display* display = display_of(m_display);
    // Caps Lock is always the core Lock modifier, but Num Lock's modifier depends on the server's
    // mapping, so it is looked up. A mask of 0, meaning Num Lock is bound to no modifier, reports
    // unlocked.
    const unsigned mask = lock == Lock::caps ? LockMask : XkbKeysymToModifiers(display, XK_Num_Lock);
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    return mask != 0 && (state.locked_mods & mask) != 0;
}

} // namespace vonu::test

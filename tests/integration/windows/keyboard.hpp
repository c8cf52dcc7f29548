// A keyboard of the test's own on the X server (XTest): presses keys by key code, the physical
// key, whatever the layout types there. Kept apart from the tests: X11's macros clash with gtest.
#pragma once

namespace vonu::test {

enum class Lock { caps, num };

class Keyboard {
public:
    Keyboard();
    ~Keyboard();
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    bool connected() const { return m_display != nullptr; }
    // Super+Shift and the key of `code`, pressed and released in order, and sent.
    void chord(unsigned code);
    // Presses and releases a lock key.
    void toggle(Lock lock);
    // Whether the server has the lock on now.
    bool locked(Lock lock);

private:
    void* m_display;
};

} // namespace vonu::test

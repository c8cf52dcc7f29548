#!/usr/bin/env python3
"""The tray menu of the running program, driven through its own D-Bus menu as a tray host would.

Runs inside a private session bus and an X server (run_in_session.sh). Starts the program with no
tray host on the bus, then a StatusNotifierWatcher, which gets the tray icon all the same; chooses
menu items and checks windows with xdotool; restarts the watcher, which gets the icon again.
"""
import ctypes
import os
import re
import subprocess
import sys
import tempfile
import time

APP = sys.argv[1]
failures = []


def check(name, condition):
    print(("ok: " if condition else "FAIL: ") + name, flush=True)
    if not condition:
        failures.append(name)


def eventually(probe, limit=60.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if probe():
            return True
        time.sleep(0.2)
    return False


def run(*args):
    return subprocess.run(args, capture_output=True, text=True)


def gdbus(*args):
    return run("gdbus", "call", "--session", *args)


def visible_window(title):
    found = run("xdotool", "search", "--onlyvisible", "--name", "^" + re.escape(title) + "$")
    return found.returncode == 0 and found.stdout.strip() != ""


def any_window(title):
    found = run("xdotool", "search", "--name", "^" + re.escape(title) + "$")
    return found.stdout.split()


def close_like_the_user(window_id):
    """Sends WM_DELETE_WINDOW, what a window manager sends for the close button."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("message", ClientMessage), ("pad", ctypes.c_long * 24)]

    event = Event()
    event.message.type = 33  # ClientMessage
    event.message.window = window_id
    event.message.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.message.format = 32
    event.message.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.message.data[1] = 0  # CurrentTime
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XSendEvent(display, window_id, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def has_focus(title):
    """Whether the keyboard focus is in a window with this title (or in one of its child windows)."""
    ids = {int(i) for i in any_window(title)}
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int)]
    x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p),
                               ctypes.POINTER(ctypes.c_uint)]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        return False
    focus = ctypes.c_ulong(0)
    revert = ctypes.c_int(0)
    x11.XGetInputFocus(display, ctypes.byref(focus), ctypes.byref(revert))
    window = focus.value
    found = False
    while window > 1 and not found:
        found = window in ids
        root, parent, children, count = ctypes.c_ulong(0), ctypes.c_ulong(0), ctypes.c_void_p(), ctypes.c_uint(0)
        if not x11.XQueryTree(display, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                              ctypes.byref(count)):
            break
        if children:
            x11.XFree(children)
        window = 0 if parent.value == root.value else parent.value
    x11.XCloseDisplay(display)
    return found


def start_watcher():
    process = subprocess.Popen(["status-notifier-watcher"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    check("a StatusNotifierWatcher runs", eventually(
        lambda: "true" in gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                "--method", "org.freedesktop.DBus.NameHasOwner",
                                "org.kde.StatusNotifierWatcher").stdout))
    return process


home = tempfile.mkdtemp()
app = subprocess.Popen([APP], env=dict(os.environ, HOME=home), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
check("the main window shows", eventually(lambda: visible_window("Vonu (dev)")))
watcher = start_watcher()

items = []


def registered():
    out = gdbus("--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher",
                "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                "RegisteredStatusNotifierItems").stdout
    items[:] = re.findall(r"'([^']+)'", out)
    return bool(items)


check("a watcher started after the program gets the tray icon", eventually(registered))

menu = {}
bus = None
if items:
    # The watcher lists the program's connection; its icon is under /StatusNotifierItem.
    bus, _, item_path = items[0].partition("/")
    if not item_path:
        nodes = re.findall(r'<node name=\\?"([^"\\]+)', gdbus(
            "--dest", bus, "--object-path", "/StatusNotifierItem",
            "--method", "org.freedesktop.DBus.Introspectable.Introspect").stdout)
        item_path = "StatusNotifierItem/" + nodes[0] if nodes else ""
    menu_path = re.search(r"objectpath '([^']+)'", gdbus(
        "--dest", bus, "--object-path", "/" + item_path, "--method", "org.freedesktop.DBus.Properties.Get",
        "org.kde.StatusNotifierItem", "Menu").stdout).group(1)

    def layout():
        out = gdbus("--dest", bus, "--object-path", menu_path, "--method", "com.canonical.dbusmenu.GetLayout",
                    "--", "0", "-1", "[]").stdout
        for number, props in re.findall(r"\((\d+), \{([^}]*)\}", out):
            label = re.search(r"'label': <'([^']*)'>", props)
            if label:
                menu[label.group(1)] = number
            elif "separator" in props:
                menu.setdefault("separators", []).append(number)
        return "Quit Vonu" in menu

    check("the menu is exported", eventually(layout))
    labels = [key for key in menu if key != "separators"]
    check("menu items in order: " + repr(labels), labels == ["Open Vonu", "New chat", "Settings\u2026", "Quit Vonu"])
    check("two separators", len(menu.get("separators", [])) == 2)


def choose(label):
    return gdbus("--dest", bus, "--object-path", menu_path,
                 "--method", "com.canonical.dbusmenu.Event", "--", menu[label], "clicked", "<0>", "0").returncode == 0


if "New chat" in menu:
    check("New chat opens the pop-out", choose("New chat") and eventually(lambda: visible_window("Vonu Chat")))
    # The menu item hides the pop-out only while it has the focus, as a user would see it.
    check("the pop-out takes the focus", eventually(lambda: has_focus("Vonu Chat")))
    check("New chat again hides it", choose("New chat") and eventually(lambda: not visible_window("Vonu Chat")))

    main_ids = any_window("Vonu (dev)")
    if main_ids:
        close_like_the_user(int(main_ids[0]))
    check("closing main hides it", eventually(lambda: not visible_window("Vonu (dev)")))
    check("the process lives on", app.poll() is None)
    check("Open Vonu brings main back", choose("Open Vonu") and eventually(lambda: visible_window("Vonu (dev)")))
    check("Settings… keeps main shown", choose("Settings\u2026") and visible_window("Vonu (dev)"))

    # A tray host that restarts gets the icon again.
    watcher.kill()
    watcher.wait()
    check("the watcher has gone", eventually(lambda: "false" in gdbus(
        "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
        "--method", "org.freedesktop.DBus.NameHasOwner", "org.kde.StatusNotifierWatcher").stdout))
    watcher = start_watcher()
    check("a restarted watcher gets the tray icon again", eventually(registered))
    choose("Quit Vonu")
    try:
        code = app.wait(timeout=120)
    except subprocess.TimeoutExpired:
        code = None
    check("Quit Vonu ends the process with 0 (got %r)" % code, code == 0)

if app.poll() is None:
    app.kill()
output = app.stdout.read() if app.stdout else ""
print(output, file=sys.stderr)
check("running without a tray host is said once (said %d times)" % output.count("running without a tray icon"),
      output.count("running without a tray icon") == 1)
watcher.kill()
watcher.wait()
sys.exit(1 if failures else 0)

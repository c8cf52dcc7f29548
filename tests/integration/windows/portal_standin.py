#!/usr/bin/env python3
"""A stand-in for the desktop portal's GlobalShortcuts on a private session bus.

Usage: portal_standin.py accept|decline

Owns org.freedesktop.portal.Desktop and answers CreateSession and BindShortcuts through Request
objects' Response signals as a desktop does: "accept" binds every shortcut asked for, "decline"
answers BindShortcuts as a user who said no. A control interface lets tests see what was asked for
(org.vonu.test.Portal.Bindings: session, shortcut id, preferred trigger) and press and release every
shortcut asked for (Press), accepted or not.
"""
import sys

from gi.repository import Gio, GLib

ANSWER = sys.argv[1]
PORTAL_PATH = "/org/freedesktop/portal/desktop"
XML = """<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/><arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.vonu.test.Portal">
    <method name="Bindings"><arg type="a(sss)" name="bindings" direction="out"/></method>
    <method name="Press"/>
  </interface>
</node>"""
SESSION_XML = """<node><interface name="org.freedesktop.portal.Session"><method name="Close"/></interface></node>"""

node = Gio.DBusNodeInfo.new_for_xml(XML)
session_node = Gio.DBusNodeInfo.new_for_xml(SESSION_XML)
bindings = []  # (session, id, trigger)
loop = GLib.MainLoop()


def request_path(sender, token):
    return "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)


def respond(connection, sender, path, response, results):
    def emit():
        connection.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                               GLib.Variant("(ua{sv})", (response, results)))
        return False
    # After the method's reply, as a desktop answers once it has asked the user.
    GLib.idle_add(emit)


def on_session_call(connection, sender, path, interface, method, parameters, invocation):
    invocation.return_value(None)


def on_call(connection, sender, path, interface, method, parameters, invocation):
    if method == "CreateSession":
        options = parameters.unpack()[0]
        path = request_path(sender, options["handle_token"])
        session = "/org/freedesktop/portal/desktop/session/%s/%s" % (
            sender[1:].replace(".", "_"), options["session_handle_token"])
        connection.register_object(session, session_node.interfaces[0], on_session_call, None, None)
        invocation.return_value(GLib.Variant("(o)", (path,)))
        respond(connection, sender, path, 0, {"session_handle": GLib.Variant("s", session)})
    elif method == "BindShortcuts":
        session, shortcuts, _parent, options = parameters.unpack()
        path = request_path(sender, options["handle_token"])
        for shortcut_id, properties in shortcuts:
            bindings.append((session, shortcut_id, properties.get("preferred_trigger", "")))
        invocation.return_value(GLib.Variant("(o)", (path,)))
        if ANSWER == "accept":
            bound = [(shortcut_id, {"description": GLib.Variant("s", properties.get("description", "")),
                                    "trigger_description": GLib.Variant("s", properties.get("preferred_trigger", ""))})
                     for shortcut_id, properties in shortcuts]
            respond(connection, sender, path, 0, {"shortcuts": GLib.Variant("a(sa{sv})", bound)})
        else:
            respond(connection, sender, path, 1, {})
    elif method == "Bindings":
        invocation.return_value(GLib.Variant("(a(sss))", (bindings,)))
    elif method == "Press":
        for session, shortcut_id, _trigger in bindings:
            for signal in ("Activated", "Deactivated"):
                connection.emit_signal(None, PORTAL_PATH, "org.freedesktop.portal.GlobalShortcuts", signal,
                                       GLib.Variant("(osta{sv})", (session, shortcut_id, 0, {})))
        invocation.return_value(None)


def on_property(connection, sender, path, interface, name):
    return GLib.Variant("u", 1)


def on_bus(connection, name):
    for interface in node.interfaces:
        connection.register_object(PORTAL_PATH, interface, on_call, on_property, None)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                 on_bus, None, lambda *_: loop.quit())
loop.run()

#!/usr/bin/python3
# Prints the texts that the programs on the session's accessibility bus
# show now, one line each: every name (a window's title, a label's text, a
# button's) of the windows that are showing, a line break written "\n".
# With --activate it only starts the accessibility bus and says nothing.
# Needs DBUS_SESSION_BUS_ADDRESS; exits 1 when the bus cannot be reached.
import sys

import dbus

ACCESSIBLE = "org.a11y.atspi.Accessible"
STATE_SHOWING = 25


def showing(obj):
    low, high = obj.GetState(dbus_interface=ACCESSIBLE)
    return bool((int(low) | int(high) << 32) >> STATE_SHOWING & 1)


def walk(bus, name, path, depth, out):
    obj = bus.get_object(name, path, introspect=False)
    if depth >= 2 and not showing(obj):  # a window or anything in it
        return
    text = obj.Get(ACCESSIBLE, "Name", dbus_interface="org.freedesktop.DBus.Properties")
    if text and depth >= 2:
        out.append(str(text).replace("\n", "\\n"))
    if depth > 30:
        return
    for child_name, child_path in obj.GetChildren(dbus_interface=ACCESSIBLE):
        walk(bus, child_name, child_path, depth + 1, out)


def main():
    try:
        session = dbus.SessionBus()
        address = session.get_object("org.a11y.Bus", "/org/a11y/bus").GetAddress(dbus_interface="org.a11y.Bus")
        if "--activate" in sys.argv:
            return 0
        bus = dbus.bus.BusConnection(address)
        out = []
        walk(bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", 0, out)
    except dbus.exceptions.DBusException as error:
        print(f"shown_texts: {error}", file=sys.stderr)
        return 1
    print("\n".join(out))
    return 0


sys.exit(main())

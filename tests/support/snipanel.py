#!/usr/bin/python3
"""A StatusNotifierItem panel on the session bus, for the desktop tests.

Owns org.kde.StatusNotifierWatcher with a host registered (as KDE's, XFCE's or waybar's tray
does), prints "item SERVICE PATH" for every item that registers, and on standard input takes
the commands a panel's user causes, each answered with one line:
  icons DIR       writes the item's IconPixmap images as DIR/icon-W.argb, prints "icons W..."
  tooltip         prints "tooltip TITLE"
  activate        calls Activate (a left click on the icon), prints "activated"
  menu LABEL      sends "clicked" to the menu entry with that label, prints "clicked ID"
"""
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"

# Qt takes a watcher only when its introspection declares IsStatusNotifierHostRegistered,
# so it is written out instead of left to dbus-python.
INTROSPECTION = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>"""


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []

    @dbus.service.method("org.freedesktop.DBus.Introspectable", out_signature="s")
    def Introspect(self):
        return INTROSPECTION

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = "/StatusNotifierItem"
        if service.startswith("/"):
            path, service = service, sender
        self.items.append((sender if service.startswith(":") else service, path))
        print("item", self.items[-1][0], path, flush=True)
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER)
    def StatusNotifierHostRegistered(self):
        pass

    def properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([s for s, _ in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()


def item_property(bus, item, name):
    obj = bus.get_object(item[0], item[1])
    return obj.Get(ITEM, name, dbus_interface="org.freedesktop.DBus.Properties")


def find_entry(layout, label):
    ident, props, children = layout
    if str(props.get("label", "")).replace("&", "") == label:
        return int(ident)
    for child in children:
        found = find_entry(child, label)
        if found is not None:
            return found
    return None


def command(bus, watcher, line):
    words = line.split(None, 1)
    if not words:
        return
    if not watcher.items:
        print("error no item", flush=True)
        return
    item = watcher.items[-1]
    try:
        if words[0] == "icons":
            sizes = []
            for w, h, data in item_property(bus, item, "IconPixmap"):
                with open(os.path.join(words[1], "icon-%d.argb" % w), "wb") as f:
                    f.write(bytes(data))
                sizes.append("%dx%d" % (w, h))
            print("icons", " ".join(sizes), flush=True)
        elif words[0] == "tooltip":
            print("tooltip", item_property(bus, item, "ToolTip")[2], flush=True)
        elif words[0] == "activate":
            bus.get_object(item[0], item[1]).Activate(0, 0, dbus_interface=ITEM)
            print("activated", flush=True)
        elif words[0] == "menu":
            menu = bus.get_object(item[0], item_property(bus, item, "Menu"))
            _, layout = menu.GetLayout(0, -1, [], dbus_interface="com.canonical.dbusmenu")
            ident = find_entry(layout, words[1])
            if ident is None:
                print("error no entry", words[1], flush=True)
                return
            menu.AboutToShow(0, dbus_interface="com.canonical.dbusmenu")
            menu.Event(ident, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                       dbus_interface="com.canonical.dbusmenu")
            print("clicked", ident, flush=True)
        else:
            print("error unknown command", flush=True)
    except dbus.DBusException as e:
        print("error", e.get_dbus_name(), flush=True)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    bus.request_name(WATCHER, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    bus.request_name("org.kde.StatusNotifierHost-%d" % os.getpid())
    watcher.StatusNotifierHostRegistered()
    print("ready", flush=True)
    loop = GLib.MainLoop()

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        command(bus, watcher, line.strip())
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    loop.run()


if __name__ == "__main__":
    main()

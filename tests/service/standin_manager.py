#!/usr/bin/python3
"""A stand-in for the service manager's D-Bus interface, for tests on a private bus.

Usage: standin_manager.py BUS_ADDRESS UNIT_DIR CALL_LOG

Units are the files in UNIT_DIR; a unit without a file loads as "not-found". Every method call
is appended to CALL_LOG as one line ("StartUnit corvantis.service"). "ready" goes to standard
output once the manager's name is owned.
"""
import os
import shlex
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MANAGER = "org.freedesktop.systemd1.Manager"
UNIT = "org.freedesktop.systemd1.Unit"
SERVICE = "org.freedesktop.systemd1.Service"
PROPS = "org.freedesktop.DBus.Properties"


def unit_path(name):
    return "/org/freedesktop/systemd1/unit/" + "".join(
        c if c.isalnum() else "_%02x" % ord(c) for c in name)


class NoSuchUnit(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.systemd1.NoSuchUnit"


class Unit(dbus.service.Object):
    def __init__(self, manager, name):
        self.manager = manager
        self.name = name
        super().__init__(manager.bus, unit_path(name))

    def exec_start(self):
        text = self.manager.read_unit(self.name) or ""
        for line in text.splitlines():
            if line.startswith("ExecStart="):
                argv = shlex.split(line[len("ExecStart="):].replace("%%", "%").replace("$$", "$"))
                return argv
        return None

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        if iface == UNIT and prop == "LoadState":
            return "loaded" if self.manager.read_unit(self.name) is not None else "not-found"
        if iface == UNIT and prop == "ActiveState":
            return self.manager.state.get(self.name, "inactive")
        if iface == SERVICE and prop == "ExecStart":
            argv = self.exec_start()
            entries = []
            if argv:
                entries.append(dbus.Struct(
                    (argv[0], dbus.Array(argv, signature="s"), False, dbus.UInt64(0), dbus.UInt64(0),
                     dbus.UInt64(0), dbus.UInt64(0), dbus.UInt32(0), dbus.Int32(0), dbus.Int32(0)),
                    signature="sasbttttuii"))
            return dbus.Array(entries, signature="(sasbttttuii)")
        raise dbus.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")


class Manager(dbus.service.Object):
    def __init__(self, bus, unit_dir, log):
        self.bus = bus
        self.unit_dir = unit_dir
        self.log = log
        self.state = {}
        self.units = {}
        super().__init__(bus, "/org/freedesktop/systemd1")

    def note(self, *words):
        with open(self.log, "a") as f:
            f.write(" ".join(words) + "\n")

    def read_unit(self, name):
        try:
            with open(self.unit_dir + "/" + name) as f:
                return f.read()
        except OSError:
            return None

    def unit(self, name):
        if name not in self.units:
            self.units[name] = Unit(self, name)
        return self.units[name]

    @dbus.service.method(MANAGER, in_signature="s", out_signature="o")
    def LoadUnit(self, name):
        self.note("LoadUnit", name)
        return dbus.ObjectPath(self.unit(name).__dbus_object_path__)

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def StartUnit(self, name, mode):
        self.note("StartUnit", name, mode)
        if self.read_unit(name) is None:
            raise NoSuchUnit("Unit %s not found." % name)
        self.state[name] = "active"
        return dbus.ObjectPath("/org/freedesktop/systemd1/job/1")

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def StopUnit(self, name, mode):
        self.note("StopUnit", name, mode)
        if self.read_unit(name) is None and name not in self.state:
            raise NoSuchUnit("Unit %s not loaded." % name)
        self.state[name] = "inactive"
        return dbus.ObjectPath("/org/freedesktop/systemd1/job/2")

    @dbus.service.method(MANAGER, in_signature="", out_signature="")
    def Reload(self):
        self.note("Reload")


def main():
    address, unit_dir, log = sys.argv[1:4]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    Manager(bus, unit_dir, log)
    name = dbus.service.BusName("org.freedesktop.systemd1", bus)  # noqa: F841 (kept while running)
    # One write: the test reads it and closes the pipe, and an unbuffered print (PYTHONUNBUFFERED)
    # writes the newline after the text, into a pipe that may be closed by then.
    os.write(sys.stdout.fileno(), b"ready\n")
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()

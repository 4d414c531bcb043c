#!/usr/bin/env python3
"""A stand-in for the login manager on a private bus, for tests.

Owns org.freedesktop.login1 on the bus at the address given as the first argument and offers
one session, whose id is the second argument: the manager finds it by id (GetSession) or by any
process id (GetSessionByPID). Commands on standard input, one a line:
  lock        the session emits Lock
  deactivate  the session's Active property changes to false (PropertiesChanged)
Prints "ready" once the name is owned, and "sent <command>" after each signal.
"""

import sys

import dbus
import dbus.exceptions
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MANAGER = "org.freedesktop.login1.Manager"
SESSION = "org.freedesktop.login1.Session"
PROPERTIES = "org.freedesktop.DBus.Properties"


class Session(dbus.service.Object):
    @dbus.service.signal(SESSION, signature="")
    def Lock(self):
        pass

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class Manager(dbus.service.Object):
    def __init__(self, bus, session_id, session_path):
        super().__init__(bus, "/org/freedesktop/login1")
        self.session_id = session_id
        self.session_path = session_path

    @dbus.service.method(MANAGER, in_signature="s", out_signature="o")
    def GetSession(self, session_id):
        if session_id != self.session_id:
            raise dbus.exceptions.DBusException("No session '%s' known" % session_id,
                                                name="org.freedesktop.login1.NoSuchSession")
        return dbus.ObjectPath(self.session_path)

    @dbus.service.method(MANAGER, in_signature="u", out_signature="o")
    def GetSessionByPID(self, pid):
        return dbus.ObjectPath(self.session_path)


def main():
    address, session_id = sys.argv[1], sys.argv[2]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    path = "/org/freedesktop/login1/session/" + session_id
    session = Session(bus, path)
    manager = Manager(bus, session_id, path)
    name = dbus.service.BusName("org.freedesktop.login1", bus)
    loop = GLib.MainLoop()

    def command(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        word = line.strip()
        if word == "lock":
            session.Lock()
        elif word == "deactivate":
            session.PropertiesChanged(SESSION, {"Active": dbus.Boolean(False)}, dbus.Array([], signature="s"))
        else:
            print("unknown " + word, flush=True)
            return True
        print("sent " + word, flush=True)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
    print("ready", flush=True)
    loop.run()
    del name, manager


if __name__ == "__main__":
    main()

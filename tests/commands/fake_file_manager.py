#!/usr/bin/python3
# A file manager stand-in that the session bus starts on demand: it serves
# org.freedesktop.FileManager1 and appends each ShowItems call to the record file, one line per
# call, fields separated by NUL: the URIs, then the startup id.
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

RECORD = sys.argv[1]


class FileManager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.FileManager1", in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        with open(RECORD, "a", encoding="utf-8") as out:
            out.write("\0".join([str(uri) for uri in uris] + [str(startup_id)]) + "\n")


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
FileManager(bus, "/org/freedesktop/FileManager1")
name = dbus.service.BusName("org.freedesktop.FileManager1", bus)
GLib.MainLoop().run()

#!/usr/bin/python3
"""A screen reader's ears on the session bus of the environment: registers for the object, focus
and window events of every application, as a screen reader does (an application only sends what
someone listens for), and appends each event of the application PID to OUT as one JSON line:

  atspi_listener.py OUT PID
      {"type", "name", "role", "description", "detail1", "value", "dialog", "dialogDescription",
       "index", "parentRole", "parentName", "parentCount"}
      per event, "dialog" the name of the dialog the source lies in and "dialogDescription" what
      that dialog says of itself, and for a control taking the keys its place among its parent's
      children, the parent's role, name and number of children (-1 where unread); the first line is {"ready": true}, written once the listener
      is registered. Runs until it is signalled.
"""
import json
import signal
import sys

import pyatspi
from gi.repository import Atspi, GLib

# The reader's library gives a call 0.8 s and then returns an unset number, without an error, for
# a value it could not read; an app slowed by the load of a test machine answers later than that.
# A reader that waits longer hears what the app says, still within a bound.
CALL_BOUND_MS = 10000


def main():
    out_path, pid = sys.argv[1], int(sys.argv[2])
    out = open(out_path, "a", encoding="utf-8", buffering=1)
    Atspi.set_timeout(CALL_BOUND_MS, CALL_BOUND_MS)

    def heard(event):
        # The source is read at once, as a screen reader reads what it is about to speak.
        try:
            if event.host_application is None or event.host_application.get_process_id() != pid:
                return
        except Exception:
            return
        record = {"type": event.type, "detail1": event.detail1, "name": "", "role": "", "description": "",
                  "value": None, "dialog": "", "dialogDescription": "", "index": -1, "parentRole": "",
                  "parentName": "", "parentCount": -1}
        try:
            record["name"] = event.source.name or ""
            record["role"] = event.source.getRoleName()
            record["description"] = event.source.description or ""
        except Exception:
            pass
        # A reader entering a dialog says its name and what it says of itself. Asked only as the
        # keys move: the walk up costs a call per level, and the listener must keep up.
        if event.type == "object:state-changed:focused" and event.detail1 == 1:
            try:
                up = event.source.parent
                while up is not None and up.getRoleName() not in ("dialog", "application"):
                    up = up.parent
                if up is not None and up.getRoleName() == "dialog":
                    record["dialog"] = up.name or ""
                    record["dialogDescription"] = up.description or ""
            except Exception:
                pass
            # And where the control stands among its siblings: a row of a list is heard with
            # its place and the list's count.
            try:
                up = event.source.parent
                record["index"] = event.source.getIndexInParent()
                record["parentRole"] = up.getRoleName()
                record["parentName"] = up.name or ""
                record["parentCount"] = up.childCount
            except Exception:
                pass
        if isinstance(event.any_data, (str, int, float)):
            record["value"] = event.any_data
        # A value that moved is read as it is now, as a screen reader speaks it.
        if event.type.endswith("accessible-value"):
            try:
                record["value"] = event.source.queryValue().currentValue
            except Exception:
                pass
        out.write(json.dumps(record, ensure_ascii=False) + "\n")

    pyatspi.Registry.registerEventListener(heard, "object:", "focus:", "window:")
    out.write(json.dumps({"ready": True}) + "\n")
    for number in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, number, lambda: pyatspi.Registry.stop() or False)
    pyatspi.Registry.start()


if __name__ == "__main__":
    main()

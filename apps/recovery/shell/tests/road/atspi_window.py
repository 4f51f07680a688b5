#!/usr/bin/python3
"""The recovery window as a screen reader reads it, through AT-SPI on the session bus of the
environment. Writes one JSON document to the file named by the first argument:

  atspi_window.py OUT PID tree
      {"nodes": [{"name", "role", "states", "actions", "description", "value", "depth"}, ...]} for every
      element of the application PID's window, in tree order
  atspi_window.py OUT PID act NAME ACTION
      performs ACTION on the first element named NAME (hidden ones too): {"done": bool} or
      {"missing": true} when no element has that name or it offers no such action
  atspi_window.py OUT PID table ROLE
      the first showing element of ROLE ("table", "list") that offers the table interface, as a
      screen reader reads it: {"name", "rows", "columns", "headers": [column header names],
      "titles": [column descriptions],
      "selected": [rows], "cells": [{"name", "role", "row", "column", "states"}]},
      or {"missing": true}
  atspi_window.py OUT PID select ROLE ROW on|off
      puts ROW of that element in its selection or out of it: {"done": bool}
"""
import json
import sys
import time

import pyatspi
from gi.repository import Atspi


def application(pid, wait_s=20.0):
    until = time.monotonic() + wait_s
    while time.monotonic() < until:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:
                pass
        time.sleep(0.2)
    return None


def walk(node, depth, out, limit=5000):
    if node is None or len(out) >= limit:
        return
    # Read now, not as the reader's cache last heard it. An element that went while the tree
    # was read is left out.
    try:
        node.clear_cache()
        role = node.getRoleName()
    except Exception:
        return
    try:
        states = node.getState()
        state_names = sorted(s.value_nick for s in states.getStates())
    except Exception:
        state_names = []
    actions = []
    try:
        action = node.queryAction()
        actions = [action.getName(i) for i in range(action.nActions)]
    except (NotImplementedError, Exception):
        pass
    value = None
    try:
        value = node.queryValue().currentValue
    except (NotImplementedError, Exception):
        pass
    out.append({
        "value": value,
        "name": node.name or "",
        "role": role,
        "states": state_names,
        "actions": actions,
        "description": node.description or "",
        "depth": depth,
        "node": node,
    })
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        walk(child, depth + 1, out)


def table_of(node, role):
    """The first showing element of ROLE below NODE with a table interface, and that interface;
    the search stops there, as the rest of the tree is not needed."""
    try:
        node.clear_cache()
        if node.getRoleName() == role and node.getState().contains(pyatspi.STATE_SHOWING):
            return node, node.queryTable()
    except (NotImplementedError, Exception):
        pass
    try:
        count = node.childCount
    except Exception:
        return None, None
    for i in range(count):
        try:
            found = table_of(node.getChildAtIndex(i), role)
        except Exception:
            continue
        if found[0] is not None:
            return found
    return None, None


def table_read(node, table):
    def names(objects):
        return [o.name or "" for o in objects if o is not None]

    def header(column):
        try:
            return table.getColumnHeader(column)
        except Exception:
            return None

    cells = []
    for i in range(node.childCount):
        cell = node.getChildAtIndex(i)
        if cell is None:
            continue
        try:
            role = cell.getRoleName()
            if role in ("column header", "scroll bar"):
                continue
            row, column = table.getRowAtIndex(i), table.getColumnAtIndex(i)
        except Exception:
            row, column = -1, -1
        cells.append({
            "name": cell.name or "",
            "role": role,
            "row": row,
            "column": column,
            "states": sorted(s.value_nick for s in cell.getState().getStates()),
        })
    return {
        "name": node.name or "",
        "rows": table.nRows,
        "columns": table.nColumns,
        "headers": names([header(c) for c in range(table.nColumns)]),
        "titles": [table.getColumnDescription(c) or "" for c in range(table.nColumns)],
        "selected": list(table.getSelectedRows()),
        "cells": cells,
    }


def main():
    out_path, pid, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    app = application(pid)
    if app is None:
        result = {"error": "no accessible application with pid %d" % pid}
    else:
        app.set_cache_mask(Atspi.Cache.NONE)
        nodes = []
        if mode in ("tree", "act"):
            walk(app, 0, nodes)
        if mode == "tree":
            result = {"nodes": [{k: v for k, v in n.items() if k != "node"} for n in nodes]}
        elif mode == "act":
            name, wanted = sys.argv[4], sys.argv[5]
            result = {"missing": True}
            for n in nodes:
                if n["name"] == name and wanted in n["actions"]:
                    action = n["node"].queryAction()
                    result = {"done": bool(action.doAction(n["actions"].index(wanted)))}
                    break
        elif mode in ("table", "select"):
            found, table = table_of(app, sys.argv[4])
            if table is None:
                result = {"missing": True}
            elif mode == "table":
                result = table_read(found, table)
            else:
                row, on = int(sys.argv[5]), sys.argv[6] == "on"
                done = table.addRowSelection(row) if on else table.removeRowSelection(row)
                result = {"done": bool(done)}
        else:
            result = {"error": "unknown mode " + mode}
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(result, f, ensure_ascii=False)


if __name__ == "__main__":
    main()

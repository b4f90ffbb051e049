#!/usr/bin/python3
# Prints what a screen reader gets of one application's windows, through AT-SPI on the
# session bus it is given: one JSON object per accessible object, in tree order, with its
# depth, role, name, description, states and, for sliders, value.
import json
import sys

import pyatspi


def states_of(node):
    return sorted(pyatspi.stateToString(s) for s in node.getState().getStates())


def walk(node, depth, out):
    entry = {
        "depth": depth,
        "role": node.getRoleName(),
        "name": node.name or "",
        "description": node.description or "",
        "states": states_of(node),
    }
    try:
        value = node.queryValue()
        entry["value"] = value.currentValue
    except NotImplementedError:
        pass
    out.append(entry)
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            walk(child, depth + 1, out)


def main():
    pid = int(sys.argv[1])
    desktop = pyatspi.Registry.getDesktop(0)
    out = []
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.get_process_id() == pid:
            walk(app, 0, out)
    for entry in out:
        print(json.dumps(entry))


main()

#!/usr/bin/python3
"""Prints, as JSON, the buttons, entries and list items in a program's window with the given accessible
name, page content included, read through the accessibility bus as a screen reader would: their role,
name and place on the screen. Exits 1 if there is no such window."""
import json
import sys

import pyatspi

ROLES = {pyatspi.ROLE_PUSH_BUTTON: "button", pyatspi.ROLE_ENTRY: "entry", pyatspi.ROLE_PASSWORD_TEXT: "entry",
         pyatspi.ROLE_LIST_ITEM: "item"}


def walk(node, depth=0):
    yield node
    if depth > 60:
        return
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child, depth + 1)


def describe(node):
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return {"role": ROLES[node.getRole()], "name": node.name, "box": [box.x, box.y, box.width, box.height]}


def main(name):
    for app in pyatspi.Registry.getDesktop(0):
        if app is None:
            continue
        for window in app:
            if window is not None and window.name == name:
                found = [describe(n) for n in walk(window) if n.getRole() in ROLES]
                print(json.dumps(found))
                return 0
    return 1


sys.exit(main(sys.argv[1]))

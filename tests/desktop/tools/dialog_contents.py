#!/usr/bin/python3
"""Prints, as JSON, the texts and buttons of a program's window with the given accessible name, read
through the accessibility bus as a screen reader would: {"texts": [...], "buttons": [...]}. A message
dialog's accessible name is its kind ("Information", "Error"). Exits 1 if there is no such window."""
import json
import sys

import pyatspi


def walk(node):
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def main(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None:
            continue
        for window in app:
            if window is not None and window.name == name:
                texts, buttons = [], []
                for node in walk(window):
                    role = node.getRole()
                    if role == pyatspi.ROLE_LABEL and node.name:
                        texts.append(node.name)
                    elif role == pyatspi.ROLE_PUSH_BUTTON:
                        buttons.append(node.name)
                print(json.dumps({"texts": texts, "buttons": buttons}))
                return 0
    return 1


sys.exit(main(sys.argv[1]))

#!/usr/bin/python3
"""Prints the accessible tree of one application over AT-SPI, as a screen reader reads it.

Usage: read_accessible_tree.py APPLICATION_NAME
One JSON object per line and per node, depth first: depth, role, name, description and the
states "showing", "enabled", "sensitive", "focusable", "focused" and "checked" as booleans. Exit status 2 when
no application of that name is on the bus.
"""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

STATES = {
    "showing": Atspi.StateType.SHOWING,
    "enabled": Atspi.StateType.ENABLED,
    "sensitive": Atspi.StateType.SENSITIVE,
    "focusable": Atspi.StateType.FOCUSABLE,
    "focused": Atspi.StateType.FOCUSED,
    "checked": Atspi.StateType.CHECKED,
}


def walk(node, depth, out):
    states = node.get_state_set()
    out.append({
        "depth": depth,
        "role": node.get_role_name(),
        "name": node.get_name() or "",
        "description": node.get_description() or "",
        **{key: states.contains(value) for key, value in STATES.items()},
    })
    for index in range(node.get_child_count()):
        child = node.get_child_at_index(index)
        if child is not None:
            walk(child, depth + 1, out)


def main():
    wanted = sys.argv[1]
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(index)
        if application is None or application.get_name() != wanted:
            continue
        nodes = []
        walk(application, 0, nodes)
        for node in nodes:
            print(json.dumps(node))
        return 0
    print("no application named %r on the accessibility bus" % wanted, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Reads the desktop's windows as a screen reader does, over AT-SPI (GObject
introspection's Atspi), on the accessibility bus that DISPLAY and
DBUS_SESSION_BUS_ADDRESS lead to.

    atspi_client.py tree           prints every application's objects as JSON:
                                   [{"role", "name", "states", "extents",
                                     "actions", "children"}, ...]
    atspi_client.py press ROLE NAME
                                   does the first action of the first object
                                   with that role name and name; prints what
                                   came of it: "pressed" when the object took
                                   it, "refused" when it did not, or "none"
                                   when there is no such object with an
                                   action; the exit status is 0 only for
                                   "pressed"

Extents are [x, y, width, height] on the screen.

An application refuses the action of an object that is not enabled and
sensitive, and says so in the action's result. Debian's bridge (at-spi2-core
2.46) sends that result, true, before the application has acted, so the
object's states just before the action count too: one that cannot take it
is reported refused whatever the result said.
"""
import json
import sys
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def states_of(obj):
    found = obj.get_state_set()
    return sorted(Atspi.StateType(s).value_nick for s in range(Atspi.StateType.LAST_DEFINED) if found.contains(s))


def node(obj, depth=0):
    out = {"role": obj.get_role_name(), "name": obj.get_name() or "", "states": states_of(obj)}
    interfaces = obj.get_interfaces()
    out["extents"] = None
    if "Component" in interfaces:
        r = obj.get_extents(Atspi.CoordType.SCREEN)
        out["extents"] = [r.x, r.y, r.width, r.height]
    out["actions"] = []
    if "Action" in interfaces:
        out["actions"] = [Atspi.Action.get_action_name(obj, i) for i in range(obj.get_n_actions())]
    out["children"] = []
    if depth < 12:
        for i in range(obj.get_child_count()):
            child = obj.get_child_at_index(i)
            if child is not None:
                out["children"].append(node(child, depth + 1))
    return out


def walk(obj, depth=0):
    yield obj
    if depth < 12:
        for i in range(obj.get_child_count()):
            child = obj.get_child_at_index(i)
            if child is not None:
                yield from walk(child, depth + 1)


def main():
    # The action's name is read by the call this Atspi has, deprecated or not.
    warnings.simplefilter("ignore", DeprecationWarning)
    Atspi.set_timeout(3000, 5000)
    desktop = Atspi.get_desktop(0)
    apps = [desktop.get_child_at_index(i) for i in range(desktop.get_child_count())]
    apps = [a for a in apps if a is not None]
    if sys.argv[1:2] == ["tree"]:
        print(json.dumps([node(a) for a in apps]))
        return 0
    if len(sys.argv) == 4 and sys.argv[1] == "press":
        role, name = sys.argv[2], sys.argv[3]
        for app in apps:
            for obj in walk(app):
                if obj.get_role_name() == role and (obj.get_name() or "") == name:
                    if "Action" not in obj.get_interfaces():
                        break
                    states = obj.get_state_set()
                    able = not states.contains(Atspi.StateType.DEFUNCT) and all(
                        states.contains(s) for s in (Atspi.StateType.ENABLED, Atspi.StateType.SENSITIVE))
                    if obj.do_action(0) and able:
                        print("pressed")
                        return 0
                    print("refused")
                    return 1
        print("none")
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Reads an application's windows through the accessibility bus (AT-SPI).

usage: accessible_tree.py PID WINDOW_TITLE [--has TEXT]... [--focus BUTTON_NAME]

Finds the showing window titled WINDOW_TITLE (* for any) of the application with process
PID, checks that each TEXT is the name of one of its showing elements, and gives
the showing button named BUTTON_NAME the keyboard focus (for a key press to
follow, so the button is pressed the way a person would).
Exits 0 when all of it held, 1 otherwise (naming what was missing), 2 when the
application or window is not on the accessibility bus (yet).
"""
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def showing(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.SHOWING)
    except Exception:
        return False


def walk(node, depth=0):
    if depth > 60:
        return
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None or not showing(child):
            continue
        yield child
        yield from walk(child, depth + 1)


def find_windows(pid, title, seen):
    """The showing windows of the process with that title (any, for "*")."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(i)
        if application is None:
            continue
        try:
            if application.get_process_id() != pid:
                continue
        except Exception:
            continue
        for j in range(application.get_child_count()):
            window = application.get_child_at_index(j)
            if window is not None:
                seen.append((window.get_name(), showing(window)))
            if window is not None and title in ("*", window.get_name()) and showing(window):
                yield window


def main():
    args = sys.argv[1:]
    pid, title = int(args[0]), args[1]
    wanted, focus = [], None
    rest = args[2:]
    while rest:
        flag, value = rest[0], rest[1]
        rest = rest[2:]
        if flag == "--has":
            wanted.append(value)
        elif flag == "--focus":
            focus = value
    seen = []
    # Several windows may show at once (the sign-in card beside a dialog): the
    # first that holds every wanted text is the one asked for.
    window, elements, names, missing = None, [], [], wanted
    for candidate in find_windows(pid, title, seen):
        candidate_elements = list(walk(candidate))
        candidate_names = [element.get_name() for element in candidate_elements]
        candidate_missing = [text for text in wanted + ([focus] if focus else []) if text not in candidate_names]
        if window is None or not candidate_missing:
            window, elements, names, missing = candidate, candidate_elements, candidate_names, candidate_missing
        if not missing:
            break
    if window is None:
        print("no showing window %r of process %d on the accessibility bus; windows (name, showing): %s"
              % (title, pid, seen), file=sys.stderr)
        return 2
    missing = [text for text in wanted if text not in names]
    if missing:
        print("missing %s; showing: %s" % (missing, [n for n in names if n]), file=sys.stderr)
        return 1
    if focus is not None:
        for element in elements:
            if element.get_name() == focus and element.get_role() == Atspi.Role.PUSH_BUTTON:
                component = element.get_component_iface()
                if component is not None and component.grab_focus():
                    return 0
        print("no showing button %r took the focus; showing: %s" % (focus, [n for n in names if n]), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""What the demo test does to the panel from outside, as a person's tools would.

  panel_ui.py centre APP BUTTON [SECONDS]
      Finds the push button named BUTTON in the program APP through the
      accessibility bus and prints its centre in screen coordinates ("X Y").
  panel_ui.py close WINDOW
      Asks the window to close the way a window manager does when its close
      button is clicked: a WM_PROTOCOLS/WM_DELETE_WINDOW client message.
"""
import sys
import time


def centre(app_name, button, seconds):
    import pyatspi

    def find(acc, depth=0):
        if acc is None or depth > 40:
            return None
        if acc.getRoleName() == "push button" and acc.name == button:
            return acc
        for i in range(acc.childCount):
            found = find(acc.getChildAtIndex(i), depth + 1)
            if found is not None:
                return found
        return None

    deadline = time.monotonic() + seconds
    while True:
        try:
            for app in pyatspi.Registry.getDesktop(0):
                if app is not None and app.name == app_name:
                    found = find(app)
                    if found is not None:
                        ext = found.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                        if ext.width > 0 and ext.height > 0:
                            print(ext.x + ext.width // 2, ext.y + ext.height // 2)
                            return 0
        except Exception:  # the tree can change while it is read: look again
            pass
        if time.monotonic() > deadline:
            print(f"panel_ui: no push button \"{button}\" in {app_name} within {seconds}s", file=sys.stderr)
            return 1
        time.sleep(0.25)


def close(window):
    from Xlib import X, display, protocol

    d = display.Display()
    win = d.create_resource_object("window", window)
    wm_protocols = d.intern_atom("WM_PROTOCOLS")
    wm_delete = d.intern_atom("WM_DELETE_WINDOW")
    prop = win.get_full_property(wm_protocols, X.AnyPropertyType)
    if prop is None or wm_delete not in prop.value:
        print(f"panel_ui: window {window:#x} does not take WM_DELETE_WINDOW", file=sys.stderr)
        return 1
    event = protocol.event.ClientMessage(window=win, client_type=wm_protocols,
                                         data=(32, [wm_delete, X.CurrentTime, 0, 0, 0]))
    win.send_event(event, event_mask=X.NoEventMask)
    d.sync()
    d.close()
    return 0


def main(argv):
    if len(argv) >= 4 and argv[1] == "centre":
        return centre(argv[2], argv[3], float(argv[4]) if len(argv) > 4 else 60)
    if len(argv) == 3 and argv[1] == "close":
        return close(int(argv[2], 0))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

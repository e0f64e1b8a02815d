# SPDX-License-Identifier: MIT
"""What a desktop puts around the program: window managers, monitors, fonts,
and what they ask of its window (the ICCCM and EWMH requests a window manager
or pager sends)."""

import os

# The window managers the cases run under, each as it is started on its own.
WINDOW_MANAGERS = {
    "icewm": ["icewm"],
    "openbox": ["openbox"],
    "metacity": ["metacity", "--no-composite"],
    "xfwm4": ["xfwm4", "--compositor=off"],
}

# Font directories of a stock install (DejaVu), and with the recommended
# Liberation fonts (Helvetica's metrics) beside it: in liberation2/ on Debian 12,
# in liberation/ from Debian 13 on (fontconfig passes over a missing directory).
FONT_DIRS = {
    "dejavu": ["/usr/share/fonts/truetype/dejavu"],
    "liberation": ["/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/truetype/liberation2",
                   "/usr/share/fonts/truetype/liberation"],
}

MOTIF_FUNC_ALL, MOTIF_FUNC_RESIZE, MOTIF_FUNC_MAXIMIZE = 1, 2, 16


def font_config(directory, fonts):
    """Writes a fontconfig file offering only the given fonts, with the
    system's usual rules (aliases, substitutions); returns its path."""
    path = os.path.join(directory, f"fonts-{fonts}.conf")
    dirs = "".join(f"  <dir>{d}</dir>\n" for d in FONT_DIRS[fonts])
    with open(path, "w") as f:
        f.write('<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "fonts.dtd">\n<fontconfig>\n'
                f"{dirs}  <cachedir>{directory}/fontconfig</cachedir>\n"
                '  <include ignore_missing="yes">/etc/fonts/conf.d</include>\n</fontconfig>\n')
    return path


def wm_running(session):
    """True once a window manager has announced itself on the root window."""
    found = session.x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False)
    return "window id" in found


def split_monitors(session, monitors):
    """Splits the X screen into monitors: (name, width, height, x, y, primary)."""
    for name, width, height, x, y, primary in monitors:
        # Physical sizes in mm at 96 dpi; xrandr needs some.
        geometry = f"{width}/{width * 254 // 960}x{height}/{height * 254 // 960}+{x}+{y}"
        session.x("xrandr", "--setmonitor", ("*" if primary else "") + name, geometry, "none")


def send_to_root(session, message_type, data):
    """A client message about the program's window, sent to the window manager
    as EWMH asks (to the root window, substructure redirect)."""
    from Xlib import X, display, protocol
    connection = display.Display(session.env["DISPLAY"])
    try:
        window = connection.create_resource_object("window", int(session.window))
        atoms = [connection.intern_atom(a) if isinstance(a, str) else a for a in data]
        event = protocol.event.ClientMessage(window=window,
                                             client_type=connection.intern_atom(message_type),
                                             data=(32, (atoms + [0] * 5)[:5]))
        connection.screen().root.send_event(
            event, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
        connection.sync()
    finally:
        connection.close()


# What is asked of the window, by name: each a function of the session.
REQUESTS = {
    "resize to 900x700": lambda s: s.x("xdotool", "windowsize", s.window, "900", "700"),
    "maximize": lambda s: send_to_root(s, "_NET_WM_STATE", [
        1, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ", 1]),
    "full screen": lambda s: send_to_root(s, "_NET_WM_STATE", [1, "_NET_WM_STATE_FULLSCREEN", 0, 1]),
}


def text_margins(rows, box):
    """(left, right): the columns clear between a button's frame and its text,
    in a window image (rows of RGB bytes), or None when the button shows no
    text. box: the button's (x, y, width, height) in the window. Text pixels
    are the dark ones; the frame is the outermost column on each side."""
    x0, y0, width, height = box
    dark = []
    for column in range(1, width - 1):
        x = x0 + column
        darkest = min(luminance(rows[y], x) for y in range(y0 + 3, y0 + height - 3))
        dark.append(darkest < 110)
    if not any(dark):
        return None
    first = dark.index(True)
    last = len(dark) - 1 - dark[::-1].index(True)
    return first, len(dark) - 1 - last


def luminance(row, x):
    r, g, b = row[3 * x:3 * x + 3]
    return (299 * r + 587 * g + 114 * b) // 1000

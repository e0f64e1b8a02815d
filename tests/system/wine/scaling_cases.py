# SPDX-License-Identifier: MIT
"""The Windows program's window at 100, 125, 150 and 200 % scaling, under Wine.

    scaling_cases.py --zip ZIP --work DIR

Unpacks the zip and, in a fresh Wine prefix, opens the window at each of Wine's
LogPixels 96, 120, 144 and 192. On a screenshot of the window it finds each
button's box (the pixels unlike the window's background around a point inside
it) and checks that its border is whole on all four sides, that no text touches
the border, and that tesseract reads the button's label inside it. At 100 % it
also checks that the window's icon is the program's own (its gold pins). Exits
77 (skipped) without the zip.
"""

import argparse
import os
import re
import subprocess
import sys
import time
from collections import deque

from Xlib import X

from wine_cases import (BUTTONS, WINDOW_SIZE, Failure, Screen, Wine, fresh_directory, read_text,
                        run_checks, unpack_programs, wait_until)

SCALES = [96, 120, 144, 192]
BORDER_LIGHTEST = 220  # a border pixel is darker than this (the face is white)
TEXT_DARKEST = 100     # text is darker than this
GOLD = (0xE8, 0xB9, 0x38)  # the pins of the program's icon


class Image:
    """A screenshot of a window: rows of (red, green, blue)."""

    def __init__(self, window):
        geometry = window.get_geometry()
        self.width, self.height = geometry.width, geometry.height
        data = window.get_image(0, 0, self.width, self.height, X.ZPixmap, 0xFFFFFFFF).data
        stride = len(data) // self.height
        self.rows = []
        for y in range(self.height):
            row = data[y * stride:y * stride + self.width * 4]  # blue, green, red, unused
            self.rows.append(list(zip(row[2::4], row[1::4], row[0::4])))

    def pixel(self, x, y):
        return self.rows[y][x]

    def box_around(self, x, y):
        """The bounding box (left, top, right, bottom, inclusive) of the pixels
        unlike the background that are connected to (x, y)."""
        background = self.pixel(1, 1)
        seen = {(x, y)}
        queue = deque([(x, y)])
        while queue:
            px, py = queue.popleft()
            for nx, ny in ((px + 1, py), (px - 1, py), (px, py + 1), (px, py - 1)):
                if (0 <= nx < self.width and 0 <= ny < self.height and (nx, ny) not in seen
                        and self.pixel(nx, ny) != background):
                    seen.add((nx, ny))
                    queue.append((nx, ny))
        xs = [p[0] for p in seen]
        ys = [p[1] for p in seen]
        return min(xs), min(ys), max(xs), max(ys)

    def save_ppm(self, path, box, scale=3, margin=10):
        """The inside of a box, `scale` times larger on a white margin, for tesseract."""
        left, top, right, bottom = box
        width, height = (right - left - 1) * scale, (bottom - top - 1) * scale
        out = bytearray()
        white = bytes((255, 255, 255))
        for y in range(-margin, height + margin):
            for x in range(-margin, width + margin):
                if 0 <= x < width and 0 <= y < height:
                    out += bytes(self.pixel(left + 1 + x // scale, top + 1 + y // scale))
                else:
                    out += white
        with open(path, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (width + 2 * margin, height + 2 * margin) + out)


def lightness(pixel):
    return max(pixel)


def check_button(image, label, point, scale, scratch):
    box = image.box_around(round(point[0] * scale), round(point[1] * scale))
    left, top, right, bottom = box
    if right - left > image.width // 2 or bottom - top > image.height // 4:
        raise Failure(f"{label}: no button around {point}, found {box}")
    # Without the corners, which the style rounds.
    sides = {
        "top": [image.pixel(x, top) for x in range(left + 2, right - 1)],
        "bottom": [image.pixel(x, bottom) for x in range(left + 2, right - 1)],
        "left": [image.pixel(left, y) for y in range(top + 2, bottom - 1)],
        "right": [image.pixel(right, y) for y in range(top + 2, bottom - 1)],
    }
    for side, pixels in sides.items():
        gaps = sum(1 for p in pixels if lightness(p) >= BORDER_LIGHTEST)
        if gaps:
            raise Failure(f"{label}: the {side} border of {box} misses {gaps} of {len(pixels)} pixels")
    ring = ([image.pixel(x, y) for x in range(left + 1, right) for y in (top + 1, bottom - 1)] +
            [image.pixel(x, y) for y in range(top + 1, bottom) for x in (left + 1, right - 1)])
    if any(lightness(p) < TEXT_DARKEST for p in ring):
        raise Failure(f"{label}: text touches the border of {box}")
    image.save_ppm(scratch, box)
    read = read_text(scratch, "7")
    # The dotted focus frame around a label may read as a stray comma or stop.
    if re.sub(r"[^\w ]", "", read).strip() != label:
        raise Failure(f"{label}: tesseract reads {read!r} inside {box}")
    return box


def window_icon(screen, window):
    """The largest image of the window's _NET_WM_ICON as rows of (r, g, b, a)."""
    atom = screen.x.intern_atom("_NET_WM_ICON")
    prop = window.get_full_property(atom, X.AnyPropertyType)
    if prop is None:
        return None
    values, best = list(prop.value), None
    while len(values) >= 2:
        width, height = values[0], values[1]
        pixels = values[2:2 + width * height]
        values = values[2 + width * height:]
        if best is None or width > best[0]:
            best = (width, height, pixels)
    width, height, pixels = best
    return [[((p >> 16) & 255, (p >> 8) & 255, p & 255, (p >> 24) & 255)
             for p in pixels[y * width:(y + 1) * width]] for y in range(height)]


def check_icon(screen, window):
    icon = window_icon(screen, window)
    if not icon:
        raise Failure("the window has no icon")
    gold = sum(1 for row in icon for r, g, b, a in row
               if a > 128 and max(abs(r - GOLD[0]), abs(g - GOLD[1]), abs(b - GOLD[2])) < 40)
    if gold < 4:
        raise Failure(f"the window's {len(icon[0])}x{len(icon)} icon is not the program's "
                      f"({gold} gold pixels)")
    print(f"  window icon: {len(icon[0])}x{len(icon)}, the program's ({gold} gold pixels)")


def check_scale(log_pixels, screen, wine, program, work):
    wine.set_scale(log_pixels)
    scale = log_pixels / 96
    err_path = os.path.join(work, f"{log_pixels}.stderr")
    with open(err_path, "w") as err:
        proc = subprocess.Popen(["wine", program], cwd=os.path.dirname(program), env=wine.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    try:
        window = wait_until("the window", screen.window)
        expected = (round(WINDOW_SIZE[0] * scale), round(WINDOW_SIZE[1] * scale))
        geometry = window.get_geometry()
        if (geometry.width, geometry.height) != expected:
            raise Failure(f"{log_pixels} dpi: window {geometry.width}x{geometry.height}, "
                          f"expected {expected[0]}x{expected[1]}")
        print(f"{log_pixels} dpi: window {geometry.width}x{geometry.height}")
        # The window is painted when Wine gets to it: the buttons are checked on
        # each new look until they pass, and the last look's fault is told.
        last = []

        def buttons_whole():
            image = Image(window)
            try:
                return [(label, check_button(image, label, point, scale,
                                             os.path.join(work, "button.ppm")))
                        for label, point in BUTTONS.items()]
            except Failure as e:
                last[:] = [e]
                return None
        try:
            boxes = wait_until("the buttons drawn whole", buttons_whole)
        except Failure:
            raise last[0] if last else Failure("the buttons were never drawn")
        for label, box in boxes:
            print(f"  {label}: box {box[2] - box[0] + 1}x{box[3] - box[1] + 1} at {box[:2]}, "
                  "border whole, label inside")
        if log_pixels == 96:
            check_icon(screen, window)
    except Failure as e:
        with open(err_path, errors="replace") as f:
            sys.stderr.write(f"--- standard error of the program:\n{f.read()}")
        raise Failure(f"{log_pixels} dpi: {e}")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        wine.run(["wineserver", "-k"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zip", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    if not os.path.isfile(args.zip):
        print(f"skipped: no {args.zip} (scripts/build-windows builds it)")
        return 77

    work = fresh_directory(args.work)
    program = unpack_programs(args.zip, work)[0]

    def checks(opened):
        screen = opened(Screen())
        wine = opened(Wine(work, screen.name))
        for log_pixels in SCALES:
            check_scale(log_pixels, screen, wine, program, work)

    return run_checks(checks)


if __name__ == "__main__":
    sys.exit(main())

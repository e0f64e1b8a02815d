# SPDX-License-Identifier: MIT
"""docs/screenshot.png: the window after a successful read."""

import struct
import zlib

from session import Device, Failure, Session, wait_until


def write_png(path, width, height, rgb_rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\0" + row for row in rgb_rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def capture(session, path):
    width, height, rows = session.image()
    write_png(path, width, height, rows)


def take(tools, path):
    # The fonts a stock Debian 12 has once the package is installed with the
    # fonts it recommends.
    session = Session(tools, [Device("ch340", READ="n042")], fonts="liberation")
    try:
        session.open()
        session.press("Read")
        if not wait_until(lambda: session.status() == "042", 10, 0.1):
            raise Failure(f"the read did not show 042 but {session.status()!r}")
        session.point_at(250, 120)  # the pointer off the buttons
        wait_until(lambda: False, 0.5)
        capture(session, path)
        print(f"wrote {path}")
        return 0
    except Failure as failure:
        print(f"screenshot failed: {failure}\n{session.report()}")
        return 1
    finally:
        session.close()

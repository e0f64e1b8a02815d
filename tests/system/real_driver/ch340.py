#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""An emulated CH340 USB-to-serial bridge, and the device behind it, attached
to Linux's USB/IP host controller (vhci-hcd) so that the kernel's own ch341
driver drives it. Runs as root inside the test guest.

  ch340.py [--reply COMMAND TEXT DELAY_MS]... [--dtr-banner TEXT DELAY_MS]
           [--unplug-on COMMAND DELAY_MS]... --log FILE [--control FIFO]

The chip half: answers the driver's vendor requests (read version 0x5F, serial
init 0xA1, write register 0x9A, read register 0x95, modem control 0xA4), keeps
its registers and the DTR and RTS lines, and passes bytes between the USB pipes
and the device only when its registers set the line to 9600 baud, 8 data bits,
no parity, 1 stop bit: bytes sent on any other setting reach the device garbled,
which answers nothing. Bytes for the host wait in the chip until the driver asks
for them (a read request pending on the bulk IN pipe), as on a real bridge.

The device half, as com-devsim's: answers each six-byte command with the text
set for it after its delay (TEXT takes C escapes; no --reply: silence), says
TEXT when DTR rises if asked (a board that restarts on DTR), and is unplugged
DELAY_MS after a command if asked (the cable pulled).

FILE gets one JSON object a line: every request and byte the chip received, the
modem lines, plug and unplug. FIFO (made by this program) takes "unplug" and
"plug" lines. Standard output says "attached" on each plug-in.
"""

import argparse
import codecs
import json
import os
import selectors
import socket
import struct
import sys
import time

ATTACH = "/sys/devices/platform/vhci_hcd.0/attach"
VHCI_PORT = 0            # the first port of the USB 2 root hub: 1-1
DEVICE_ID = (1 << 16) | 2  # as a USB/IP server names bus 1, device 2
FULL_SPEED = 2

CMD_SUBMIT, CMD_UNLINK, RET_SUBMIT, RET_UNLINK = 1, 2, 3, 4
HEADER = struct.Struct(">IIIII")  # command, seqnum, devid, direction, ep
SUBMIT = struct.Struct(">IiiiI8s")  # flags, length, start frame, packets, interval, setup
EPIPE, ECONNRESET = 32, 104
DIR_OUT, DIR_IN = 0, 1
EP_INTERRUPT, EP_BULK = 1, 2

VERSION = 0x31  # a CH340G's: line control in registers 0x18 and 0x25
CLOCK = 48_000_000
REG_PRESCALER, REG_DIVISOR, REG_LCR, REG_LCR2, REG_STATUS = 0x12, 0x13, 0x18, 0x25, 0x06
LCR_ENABLE = 0xC0      # receiver and transmitter on
LCR_8N1 = 0x03         # 8 data bits; parity, mark/space and 2 stop bits off
BIT_DTR, BIT_RTS = 0x20, 0x40
BAUD = 9600
BAUD_TOLERANCE = 0.02  # a UART still frames bytes this far off

DEVICE_DESCRIPTOR = struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0110, 0xFF, 0, 0, 8,
                                0x1A86, 0x7523, 0x0254, 0, 2, 0, 1)
CONFIGURATION = (struct.pack("<BBHBBBBB", 9, 2, 39, 1, 1, 0, 0x80, 49) +
                 struct.pack("<BBBBBBBBB", 9, 4, 0, 0, 3, 0xFF, 1, 2, 0) +
                 struct.pack("<BBBBHB", 7, 5, 0x82, 2, 32, 0) +   # bulk IN
                 struct.pack("<BBBBHB", 7, 5, 0x02, 2, 32, 0) +   # bulk OUT
                 struct.pack("<BBBBHB", 7, 5, 0x81, 3, 8, 1))     # interrupt IN, every 1 ms
PRODUCT = "USB Serial"


def unescape(text):
    return codecs.escape_decode(text.encode())[0]


def string_descriptor(index):
    if index == 0:
        return b"\x04\x03\x09\x04"  # English (United States)
    if index == 2:
        encoded = PRODUCT.encode("utf-16-le")
        return bytes([2 + len(encoded), 3]) + encoded
    return None


class Chip:
    def __init__(self, args):
        self.replies = {c.encode(): (unescape(t), int(d)) for c, t, d in args.reply}
        self.banner = (unescape(args.dtr_banner[0]), int(args.dtr_banner[1])) if args.dtr_banner else None
        self.unplug_on = {c.encode(): int(d) for c, d in args.unplug_on}
        self.log_file = open(args.log, "a", buffering=1)
        self.started = time.monotonic()
        self.selector = selectors.DefaultSelector()
        self.sock = None
        self.timers = []  # (due, what, argument)
        self.control = None
        if args.control:
            os.mkfifo(args.control, 0o600)
            # Read and write: the FIFO never reads as ended when a writer closes it.
            self.control = os.open(args.control, os.O_RDWR | os.O_NONBLOCK)
            self.selector.register(self.control, selectors.EVENT_READ, self.on_control)
            self.control_partial = b""

    # -- the log -------------------------------------------------------------

    def log(self, event, **fields):
        fields = {"t": round(time.monotonic() - self.started, 4), "event": event, **fields}
        self.log_file.write(json.dumps(fields) + "\n")

    # -- plugging ------------------------------------------------------------

    def plug_in(self):
        self.registers = {REG_STATUS: 0xFF, 0x07: 0xEE}
        self.modem = 0        # DTR and RTS as the driver set them
        self.to_host = b""    # bytes the device sent, waiting for a read request
        self.heard = b""      # bytes the device received, not yet a command
        self.in_requests = []  # pending bulk IN seqnums, oldest first
        self.held = set()     # other pending requests (the interrupt pipe)
        self.incoming = b""
        self.timers = [t for t in self.timers if t[1] == "plug"]
        ours, kernels = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            with open(ATTACH, "w") as f:
                f.write(f"{VHCI_PORT} {kernels.fileno()} {DEVICE_ID} {FULL_SPEED}")
        finally:
            kernels.close()  # the kernel holds its own reference now
        self.sock = ours
        self.selector.register(ours, selectors.EVENT_READ, self.on_socket)
        self.log("plugged in")
        print("attached", flush=True)

    def unplug(self):
        if self.sock:
            self.selector.unregister(self.sock)
            self.sock.close()
            self.sock = None
            self.timers = [t for t in self.timers if t[1] == "plug"]
            self.log("unplugged")

    def on_control(self):
        self.control_partial += os.read(self.control, 256)
        *lines, self.control_partial = self.control_partial.split(b"\n")
        for line in lines:
            if line == b"unplug":
                self.unplug()
            elif line == b"plug" and not self.sock:
                self.plug_in()

    # -- USB/IP --------------------------------------------------------------

    def on_socket(self):
        data = self.sock.recv(65536)
        if not data:
            self.unplug()
            return
        self.incoming += data
        while len(self.incoming) >= 48:
            command, seqnum, _, direction, ep = HEADER.unpack_from(self.incoming)
            if command == CMD_UNLINK:
                target = struct.unpack_from(">I", self.incoming, 20)[0]
                self.incoming = self.incoming[48:]
                self.unlink(seqnum, target)
                continue
            flags, length, _, packets, _, setup = SUBMIT.unpack_from(self.incoming, 20)
            size = 48 + (length if direction == DIR_OUT else 0)
            if len(self.incoming) < size:
                return
            payload = self.incoming[48:size]
            self.incoming = self.incoming[size:]
            self.submit(seqnum, direction, ep, length, setup, payload)

    def reply(self, seqnum, status=0, data=b"", length=None):
        if not self.sock:
            return
        header = HEADER.pack(RET_SUBMIT, seqnum, 0, 0, 0)
        body = struct.pack(">iiiii8x", status, len(data) if length is None else length, 0, 0, 0)
        self.sock.sendall(header + body + data)

    def unlink(self, seqnum, target):
        found = target in self.in_requests or target in self.held
        if target in self.in_requests:
            self.in_requests.remove(target)
        self.held.discard(target)
        header = HEADER.pack(RET_UNLINK, seqnum, 0, 0, 0)
        self.sock.sendall(header + struct.pack(">i24x", -ECONNRESET if found else 0))

    def submit(self, seqnum, direction, ep, length, setup, payload):
        if ep == 0:
            self.control_transfer(seqnum, setup, payload, length)
        elif ep == EP_BULK and direction == DIR_OUT:
            self.reply(seqnum, length=len(payload))
            self.from_host(payload)
        elif ep == EP_BULK:
            self.in_requests.append(seqnum)
            self.deliver()
        else:
            self.held.add(seqnum)  # no modem status changes to report

    def control_transfer(self, seqnum, setup, payload, length):
        request_type, request, value, index, wanted = struct.unpack("<BBHHH", setup)
        if request_type & 0x60 == 0x40:
            answer = self.vendor_request(request, value, index)
        else:
            answer = self.standard_request(request, value)
        if answer is None:
            self.reply(seqnum, status=-EPIPE)
        elif request_type & 0x80:
            self.reply(seqnum, data=answer[:min(wanted, length)])
        else:
            self.reply(seqnum, length=len(payload))

    def standard_request(self, request, value):
        if request == 6:  # GET_DESCRIPTOR
            kind, index = value >> 8, value & 0xFF
            return {1: DEVICE_DESCRIPTOR, 2: CONFIGURATION}.get(kind) or \
                (string_descriptor(index) if kind == 3 else None)
        if request == 0:  # GET_STATUS
            return b"\0\0"
        return b""  # SET_CONFIGURATION, SET_INTERFACE, CLEAR_FEATURE

    def vendor_request(self, request, value, index):
        self.log("control", request=f"{request:#04x}", value=f"{value:#06x}", index=f"{index:#06x}")
        if request == 0x5F:
            return bytes([VERSION, 0])
        if request == 0xA1:
            return b""
        if request == 0x9A:
            self.registers[value & 0xFF] = index & 0xFF
            self.registers[value >> 8] = index >> 8
            return b""
        if request == 0x95:
            return bytes([self.registers.get(value & 0xFF, 0), self.registers.get(value >> 8, 0)])
        if request == 0xA4:
            self.set_modem(~value & (BIT_DTR | BIT_RTS))
            return b""
        return None

    def set_modem(self, lines):
        rose = lines & BIT_DTR and not self.modem & BIT_DTR
        if lines != self.modem:
            self.log("modem", dtr=bool(lines & BIT_DTR), rts=bool(lines & BIT_RTS))
        self.modem = lines
        if rose and self.banner:
            self.after(self.banner[1], "send", self.banner[0])

    # -- the line ------------------------------------------------------------

    def line(self):
        """The line the registers set: (baud, data bits, parity, stop bits, enabled)."""
        prescaler = self.registers.get(REG_PRESCALER, 0)
        divisor = 256 - self.registers.get(REG_DIVISOR, 0)
        clock_divider = 1 << (12 - 3 * (prescaler & 3) - ((prescaler >> 2) & 1))
        baud = CLOCK / clock_divider / divisor if divisor else 0
        lcr = self.registers.get(REG_LCR, 0)
        parity = "N" if not lcr & 0x08 else "MSEO"[(lcr >> 4) & 3]
        return baud, 5 + (lcr & 3), parity, 2 if lcr & 0x04 else 1, lcr & LCR_ENABLE == LCR_ENABLE

    def line_text(self):
        baud, bits, parity, stop, enabled = self.line()
        return f"{baud:.1f} baud {bits}{parity}{stop}" + ("" if enabled else ", receiver off")

    def line_is_9600_8n1(self):
        baud, bits, parity, stop, enabled = self.line()
        return (abs(baud - BAUD) <= BAUD * BAUD_TOLERANCE and (bits, parity, stop) == (8, "N", 1)
                and enabled and self.registers.get(REG_LCR2, 0) == 0)

    def from_host(self, data):
        right = self.line_is_9600_8n1()
        self.log("received", bytes=data.decode("latin-1"),
                 **({} if right else {"line": self.line_text()}))
        if not right:
            return  # garbled on the wire: the device hears nothing it knows
        self.heard += data
        while len(self.heard) >= 6:
            start = self.heard.find(b"<")
            if start < 0:
                self.heard = b""
                break
            self.heard = self.heard[start:]
            if len(self.heard) < 6:
                break
            command, self.heard = self.heard[:6], self.heard[6:]
            if command in self.replies and self.replies[command][0]:
                text, delay = self.replies[command]
                self.after(delay, "send", text)
            if command in self.unplug_on:  # once: plugged in again, it stays
                self.after(self.unplug_on.pop(command), "unplug", None)

    def send(self, text):
        if self.line_is_9600_8n1():
            self.to_host += text
        self.log("sent", bytes=text.decode("latin-1"))
        self.deliver()

    def deliver(self):
        while self.to_host and self.in_requests:
            chunk, self.to_host = self.to_host[:32], self.to_host[32:]
            self.reply(self.in_requests.pop(0), data=chunk)

    # -- time ----------------------------------------------------------------

    def after(self, delay_ms, what, argument):
        self.timers.append((time.monotonic() + delay_ms / 1000, what, argument))
        self.timers.sort(key=lambda t: t[0])

    def run(self):
        self.plug_in()
        while True:
            timeout = max(0, self.timers[0][0] - time.monotonic()) if self.timers else None
            for key, _ in self.selector.select(timeout):
                key.data()
            while self.timers and self.timers[0][0] <= time.monotonic():
                _, what, argument = self.timers.pop(0)
                if what == "send":
                    self.send(argument)
                elif what == "unplug":
                    self.unplug()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reply", nargs=3, action="append", default=[],
                        metavar=("COMMAND", "TEXT", "DELAY_MS"))
    parser.add_argument("--dtr-banner", nargs=2, metavar=("TEXT", "DELAY_MS"))
    parser.add_argument("--unplug-on", nargs=2, action="append", default=[],
                        metavar=("COMMAND", "DELAY_MS"))
    parser.add_argument("--log", required=True)
    parser.add_argument("--control")
    Chip(parser.parse_args(argv)).run()


if __name__ == "__main__":
    main(sys.argv[1:])

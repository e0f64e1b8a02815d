#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Writes the guest's initramfs: busybox, the modules that reach the host's
files (virtio, 9p, overlay) and the console, and initramfs_init as /init.

  initramfs.py KERNEL_TREE VERSION OUTPUT

KERNEL_TREE holds the unpacked kernel, its modules indexed by depmod
(usr/lib/modules/VERSION/modules.dep). The archive is an uncompressed cpio
(newc), which the kernel unpacks as it is.
"""

import os
import sys

BUSYBOX = "/bin/busybox"  # busybox-static: runs without any library
HERE = os.path.dirname(os.path.abspath(__file__))
# What the initramfs loads, each after what it depends on.
WANTED = ["virtio_pci", "virtio_console", "9pnet_virtio", "9p", "overlay"]


def load_order(modules_dir):
    """The wanted modules and everything they depend on, dependencies first."""
    depends = {}
    with open(os.path.join(modules_dir, "modules.dep")) as f:
        for line in f:
            path, _, rest = line.partition(":")
            depends[path] = rest.split()
    by_name = {os.path.basename(p)[:-3].replace("-", "_"): p for p in depends}
    order = []

    def visit(path):
        if path in order:
            return
        for dependency in depends[path]:
            visit(dependency)
        order.append(path)

    for name in WANTED:
        if name not in by_name:
            sys.exit(f"initramfs: no module {name} in {modules_dir}")
        visit(by_name[name])
    return order


class Cpio:
    """An archive in the "newc" format that the kernel unpacks."""

    def __init__(self, out):
        self.out, self.inode = out, 0

    def add(self, name, mode, data=b""):
        self.inode += 1
        fields = [self.inode, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0]
        header = b"070701" + b"".join(b"%08X" % v for v in fields)
        self.out.write(header + name.encode() + b"\0")
        self.pad()
        self.out.write(data)
        self.pad()

    def pad(self):
        self.out.write(b"\0" * (-self.out.tell() % 4))

    def directory(self, name):
        self.add(name, 0o040755)

    def file(self, name, data, mode=0o100644):
        self.add(name, mode, data)

    def end(self):
        self.add("TRAILER!!!", 0)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    tree, version, output = argv
    modules_dir = os.path.join(tree, "usr/lib/modules", version)
    order = load_order(modules_dir)
    with open(output, "wb") as out:
        archive = Cpio(out)
        for directory in ("bin", "dev", "proc", "sys", "hostroot", "kernel", "rw", "newroot", "modules"):
            archive.directory(directory)
        archive.file("bin/busybox", read(BUSYBOX), 0o100755)
        archive.file("init", read(os.path.join(HERE, "initramfs_init")), 0o100755)
        for path in order:
            archive.file("modules/" + os.path.basename(path), read(os.path.join(modules_dir, path)))
        archive.file("modules/order", "".join(os.path.basename(p) + "\n" for p in order).encode())
        archive.end()


if __name__ == "__main__":
    main(sys.argv[1:])

# SPDX-License-Identifier: MIT
"""Sets the FileDescription of a Windows program's version block, in place.

    pe_file_description.py PROGRAM.exe "New description"

NSIS gives its uninstaller the installer's version block, and Task Manager names
a process by its FileDescription: the installer runs this on the uninstaller
(!uninstfinalize) so that it is not taken for the setup. The block is rewritten
where it is, so the new one must not be longer than the old: the installer's
description ("<product> <version> setup") leaves room for "<product> uninstaller".
An NSIS program checks its own integrity with a CRC-32 of everything after its
first 512 bytes (the PE headers, which signing changes) up to the CRC: that CRC
is made anew.
"""

import struct
import sys
import zlib

RT_VERSION = 16


class Failure(Exception):
    pass


def align4(n):
    return (n + 3) & ~3


class Node:
    """One record of a VS_VERSIONINFO tree: key, value bytes, type, children."""

    def __init__(self, data, offset):
        length, self.value_length, self.kind = struct.unpack_from("<HHH", data, offset)
        end = offset + length
        key_end = offset + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        self.key = data[offset + 6:key_end].decode("utf-16-le")
        position = align4(key_end + 2)
        size = self.value_length * 2 if self.kind == 1 else self.value_length
        self.value = data[position:position + size]
        position = align4(position + size)
        self.children = []
        while position < end:
            child = Node(data, position)
            self.children.append(child)
            position = align4(position + child.length)
        self.length = length

    def bytes(self):
        out = bytearray(struct.pack("<HHH", 0, self.value_length, self.kind))
        out += (self.key + "\0").encode("utf-16-le")
        out += b"\0" * (align4(len(out)) - len(out))
        out += self.value
        for child in self.children:
            out += b"\0" * (align4(len(out)) - len(out))
            out += child.bytes()
        struct.pack_into("<H", out, 0, len(out))
        return bytes(out)

    def find(self, key):
        if self.key == key:
            return self
        for child in self.children:
            found = child.find(key)
            if found:
                return found
        return None


def version_resource(image):
    """The file offset and size of the first RT_VERSION resource, and where its size is kept."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[:2] != b"MZ" or image[pe:pe + 4] != b"PE\0\0":
        raise Failure("not a Windows program")
    sections, optional_size = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
    optional = pe + 24
    directories = optional + (112 if struct.unpack_from("<H", image, optional)[0] == 0x20B else 96)
    resources_rva = struct.unpack_from("<I", image, directories + 2 * 8)[0]
    table = optional + optional_size

    def file_offset(rva):
        for i in range(sections):
            _, virtual_size, address, raw_size, raw = struct.unpack_from("<8sIIII", image, table + 40 * i)
            if address <= rva < address + max(virtual_size, raw_size):
                return raw + rva - address
        raise Failure(f"address {rva:#x} is in no section")

    base = file_offset(resources_rva)

    def entries(directory):
        named, ids = struct.unpack_from("<HH", image, base + directory + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", image, base + directory + 16 + 8 * i)
            yield name, target

    for kind, names in entries(0):
        if kind == RT_VERSION and names & 0x80000000:
            for _, languages in entries(names & 0x7FFFFFFF):
                for _, data_entry in entries(languages & 0x7FFFFFFF):
                    rva, size = struct.unpack_from("<II", image, base + data_entry)
                    return file_offset(rva), size, base + data_entry + 4
    raise Failure("no version block")


def set_description(image, description):
    offset, size, size_field = version_resource(image)
    block = bytes(image[offset:offset + size])
    root = Node(block, 0)
    if root.bytes() != block[:root.length]:
        raise Failure("the version block is laid out in a way this does not rewrite")
    string = root.find("FileDescription")
    if string is None or string.kind != 1:
        raise Failure("the version block has no FileDescription")
    string.value = (description + "\0").encode("utf-16-le")
    string.value_length = len(description) + 1
    new = root.bytes()
    if len(new) > size:
        raise Failure(f"{description!r} does not fit: the block would grow from {size} to {len(new)} bytes")
    image[offset:offset + size] = new + b"\0" * (size - len(new))
    struct.pack_into("<I", image, size_field, len(new))


def refresh_nsis_crc(image):
    """Rewrites the CRC of an NSIS program's integrity check, if it has one."""
    for position in range(512, len(image) - 28, 512):
        flags, signature = struct.unpack_from("<II", image, position)
        if signature != 0xDEADBEEF or image[position + 8:position + 20] != b"NullsoftInst":
            continue
        following = struct.unpack_from("<I", image, position + 24)[0]
        end = position + following - 4
        if flags & ~0xF or not position < end <= len(image) - 4:
            continue
        if not flags & 4:  # FH_FLAGS_NO_CRC
            struct.pack_into("<I", image, end, zlib.crc32(image[512:end]))
        return
    raise Failure("not an NSIS program: no NSIS header found")


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    path, description = sys.argv[1:]
    with open(path, "rb") as f:
        image = bytearray(f.read())
    try:
        set_description(image, description)
        refresh_nsis_crc(image)
    except (Failure, struct.error) as e:
        print(f"pe_file_description.py: {path}: {e}", file=sys.stderr)
        return 1
    with open(path, "wb") as f:
        f.write(image)
    return 0


if __name__ == "__main__":
    sys.exit(main())

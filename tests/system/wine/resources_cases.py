# SPDX-License-Identifier: MIT
"""What Explorer and Windows read from the shipped .exe files, read with icoutils.

    resources_cases.py --zip ZIP --setup SETUP.EXE --version VERSION --work DIR

README.txt in the zip has CRLF line ends and says what a Windows user needs
first. The program in the zip carries an icon in the sizes Explorer and the taskbar
use, a version block naming the product and VERSION, and a manifest that asks
for no elevation, declares Windows 10/11 and per-monitor DPI awareness. The
installer is a 64-bit program that asks for no elevation either and names the
product and VERSION. The third-party notices and licence texts are in the zip,
each saying what it must, the program's source archive is beside it, and
SHA256SUMS there matches the zip, the installer and the source. Exits 77
(skipped) without the zip.
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tarfile
import xml.etree.ElementTree as ET
import zipfile

PRODUCT = "COM data transmission"
ICON_SIZES = {16, 24, 32, 48, 256}
WINDOWS_10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
AMD64 = 0x8664


class Failure(Exception):
    pass


def resource(exe, kind, raw=True):
    """The resources of one type (14 icon group, 16 version, 24 manifest), as bytes."""
    result = subprocess.run(["wrestool", "-x", *(["--raw"] if raw else []), f"--type={kind}", exe],
                            capture_output=True)
    if result.returncode != 0 or not result.stdout:
        raise Failure(f"{os.path.basename(exe)} has no resource of type {kind}")
    return result.stdout


def version_strings(exe):
    """The StringFileInfo of the version block: name -> value."""
    block = resource(exe, 16)
    # Each string is a small record: lengths, a type, the UTF-16 name, padding,
    # the UTF-16 value. Reading names and values as alternating UTF-16 texts
    # between NULs is enough for checking them.
    texts = [t for t in block.decode("utf-16-le", errors="replace").split("\0") if t.strip()]
    values = {}
    for name in ("CompanyName", "FileDescription", "FileVersion", "LegalCopyright",
                 "ProductName", "ProductVersion"):
        for i, text in enumerate(texts[:-1]):
            if text.endswith(name):
                values[name] = texts[i + 1].lstrip("\x01\x02\x03\x04\x05\x06\x07\x08")
                break
    return values


def manifest(exe):
    return ET.fromstring(resource(exe, 24).decode("utf-8"))


def local(tag):
    return tag.rsplit("}", 1)[-1]


def execution_level(root):
    levels = [e.get("level") for e in root.iter() if local(e.tag) == "requestedExecutionLevel"]
    if len(levels) != 1:
        raise Failure(f"the manifest asks for {len(levels)} execution levels")
    return levels[0]


def machine(exe):
    with open(exe, "rb") as f:
        head = f.read(4096)
    pe = int.from_bytes(head[0x3C:0x40], "little")
    if head[:2] != b"MZ" or head[pe:pe + 4] != b"PE\0\0":
        raise Failure(f"{exe} is not a Windows program")
    return int.from_bytes(head[pe + 4:pe + 6], "little")


def check_version(exe, version, description_prefix):
    strings = version_strings(exe)
    expected = {"ProductName": PRODUCT, "ProductVersion": version, "FileVersion": version}
    wrong = {k: strings.get(k) for k, v in expected.items() if strings.get(k) != v}
    if wrong:
        raise Failure(f"{os.path.basename(exe)}: version block {wrong}, expected {expected}")
    if not strings.get("FileDescription", "").startswith(description_prefix):
        raise Failure(f"{os.path.basename(exe)}: FileDescription {strings.get('FileDescription')!r}")
    if not strings.get("CompanyName") or not re.match(r"Copyright .*\d{4}", strings.get("LegalCopyright", "")):
        raise Failure(f"{os.path.basename(exe)}: company or copyright missing: {strings}")
    return strings


def check_program(exe, version, work):
    strings = check_version(exe, version, PRODUCT)
    print(f"program: version block {strings}")

    icon = os.path.join(work, "program.ico")
    with open(icon, "wb") as f:
        f.write(resource(exe, 14, raw=False))
    listing = subprocess.run(["icotool", "-l", icon], capture_output=True, text=True).stdout
    sizes = {int(w) for w, h in re.findall(r"--width=(\d+) --height=(\d+)", listing) if w == h}
    if not ICON_SIZES <= sizes:
        raise Failure(f"program: icon sizes {sorted(sizes)}, expected at least {sorted(ICON_SIZES)}")
    print(f"program: icon sizes {sorted(sizes)}")

    root = manifest(exe)
    level = execution_level(root)
    if level != "asInvoker":
        raise Failure(f"program: the manifest asks for {level}, not asInvoker")
    systems = {e.get("Id", "").lower() for e in root.iter() if local(e.tag) == "supportedOS"}
    if WINDOWS_10 not in systems:
        raise Failure(f"program: the manifest declares {systems}, not Windows 10/11")
    awareness = [e.text for e in root.iter() if local(e.tag) == "dpiAwareness"]
    if awareness != ["PerMonitorV2"]:
        raise Failure(f"program: DPI awareness {awareness}, not PerMonitorV2")
    print("program: manifest asInvoker, Windows 10/11, PerMonitorV2")


def check_installer(exe, version):
    if machine(exe) != AMD64:
        raise Failure(f"installer: machine {machine(exe):#x}, not x86_64")
    strings = check_version(exe, version, PRODUCT)
    level = execution_level(manifest(exe))
    if level != "asInvoker":
        raise Failure(f"installer: the manifest asks for {level}: a per-user installer asks "
                      "for no administrator rights (asInvoker)")
    print(f"installer: x86_64, asInvoker, {strings['ProductName']} {strings['ProductVersion']}")


# What each text of the folder must say (a file per row), so that the release may
# be shipped: the licences of the libraries beside the program and in it, and
# where their source and the program's own are (each archive with its checksum).
NOTICES = [
    ("THIRD-PARTY-NOTICES.txt", ["COM data transmission {version} for Windows", "Qt 6.4.2",
                                 "GNU Lesser General Public License version 3",
                                 re.compile(r"qt6-base_6\.4\.2\+dfsg\.orig\.tar\.xz SHA-256 [0-9a-f]{64} "),
                                 "https://snapshot.debian.org/package/qt6-base/",
                                 re.compile(r"qtserialport-everywhere-src-6\.4\.2\.tar\.xz SHA-256 [0-9a-f]{64} "),
                                 "https://download.qt.io/archive/qt/6.4/6.4.2/submodules/",
                                 "scripts/build-qt-mingw", "you may replace them",
                                 "libQt6EntryPoint.a", "BSD 3-Clause", "licenses\\Qt-EntryPoint.txt",
                                 "com-data-transmission-{version}-source.tar.gz",
                                 "GCC Runtime Library Exception", "libwinpthread-1.dll",
                                 "The FreeType Project"]),
    ("licenses/Qt-EntryPoint.txt", ["libQt6EntryPoint.a", "Copyright (C) 2019 The Qt Company Ltd.",
                                    "Redistribution and use in source and binary forms",
                                    "Neither the name of the copyright holder", "AS IS"]),
    ("licenses/LGPL-3.0.txt", ["GNU LESSER GENERAL PUBLIC LICENSE", "Version 3, 29 June 2007"]),
    ("licenses/GPL-3.0.txt", ["GNU GENERAL PUBLIC LICENSE", "Version 3, 29 June 2007"]),
    ("licenses/GCC-exception-3.1.txt", ["GCC RUNTIME LIBRARY EXCEPTION", "Version 3.1"]),
    ("licenses/winpthreads.txt", ["mingw-w64 project", "Lockless Inc.", "Permission is hereby granted"]),
    ("licenses/Qt-third-party.txt", ["PCRE2", "Freetype 2", "HarfBuzz-NG", "Efficient Binary-Decimal",
                                     "MD4C", "Data Compression Library (zlib)", "LibPNG",
                                     "Unicode Character Database"]),
    ("README.txt", ["COM data transmission {version} for Windows", "Extract All", "DebugView",
                    "start /wait", "2> diagnostics.txt", "administrator rights",
                    "The command DID reach the device", "THIRD-PARTY-NOTICES.txt", "_?="]),
]


def check_texts(read, version):
    """Each text as Notepad shows it (CRLF) and saying what NOTICES asks of it."""
    for name, needed in NOTICES:
        try:
            data = read(name)
        except KeyError:
            raise Failure(f"the zip has no {name}")
        if b"\n" in data.replace(b"\r\n", b""):
            raise Failure(f"{name}: lines end in LF, not CRLF")
        text = " ".join(data.decode("utf-8").split())  # blanks folded: a phrase may be wrapped
        missing = [n.pattern if isinstance(n, re.Pattern) else n.format(version=version)
                   for n in needed
                   if not (n.search(text) if isinstance(n, re.Pattern) else n.format(version=version) in text)]
        if missing:
            raise Failure(f"{name} does not say {missing}")
    print(f"texts: {', '.join(name for name, _ in NOTICES)}: CRLF, each saying what it must")


def check_checksums(folder, names):
    """SHA256SUMS lists the zip, the installer and the source with their checksums."""
    try:
        with open(os.path.join(folder, "SHA256SUMS")) as f:
            listed = {line.split()[1].lstrip("*"): line.split()[0] for line in f if line.strip()}
    except OSError as e:
        raise Failure(f"no SHA256SUMS beside the zip: {e}")
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        if listed.get(name) != digest:
            raise Failure(f"SHA256SUMS: {name} listed as {listed.get(name)}, is {digest}")
    print(f"SHA256SUMS: {', '.join(names)} match")


def check_source(path, version):
    """The program's source as the notices offer it: the tree that builds this version."""
    top = f"com-data-transmission-{version}"
    try:
        with tarfile.open(path) as archive:
            names = set(archive.getnames())
    except (OSError, tarfile.TarError) as e:
        raise Failure(f"no source archive {os.path.basename(path)}: {e}")
    missing = [n for n in ("CMakeLists.txt", "LICENSE", "scripts/build-qt-mingw", "src/main.cpp")
               if f"{top}/{n}" not in names]
    if missing:
        raise Failure(f"{os.path.basename(path)} lacks {missing}")
    print(f"source: {os.path.basename(path)}, {len(names)} entries under {top}/")


def check_readme(text):
    """README.txt as Notepad shows it (CRLF), with what a Windows user needs first."""
    if b"\n" in text.replace(b"\r\n", b""):
        raise Failure("README.txt: lines end in LF, not CRLF")
    for needed in ("Extract All", "DebugView", "2> diagnostics.txt", "administrator rights"):
        if needed not in text.decode("utf-8"):
            raise Failure(f"README.txt does not say {needed!r}")
    print("README.txt: CRLF, says Extract All, DebugView, 2> file, no administrator rights")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zip", required=True)
    parser.add_argument("--setup", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    if not os.path.isfile(args.zip):
        print(f"skipped: no {args.zip} (scripts/build-windows builds it)")
        return 77
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    with zipfile.ZipFile(args.zip) as z:
        names = [n for n in z.namelist() if n.endswith("/com-data-transmission.exe")]
        if len(names) != 1:
            print(f"FAIL: {len(names)} com-data-transmission.exe in {args.zip}")
            return 1
        program = z.extract(names[0], work)
        top = names[0].rsplit("/", 1)[0]
        readme = z.read(top + "/README.txt")
        texts = {name: z.read(f"{top}/{name}") for name, _ in NOTICES if f"{top}/{name}" in z.namelist()}
    try:
        check_readme(readme)
        check_texts(lambda name: texts[name], args.version)
        folder = os.path.dirname(os.path.abspath(args.zip))
        source = f"com-data-transmission-{args.version}-source.tar.gz"
        check_source(os.path.join(folder, source), args.version)
        check_checksums(folder, [os.path.basename(args.zip), os.path.basename(args.setup), source])
        check_program(program, args.version, work)
        check_installer(args.setup, args.version)
    except (Failure, OSError) as e:
        print(f"FAIL: {e}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

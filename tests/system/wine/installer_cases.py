# SPDX-License-Identifier: MIT
"""The Windows installer as a user runs it, under Wine on a private X server.

    installer_cases.py --setup SETUP.EXE --zip ZIP --devsim COM-DEVSIM --work DIR

In a fresh Wine prefix: a silent (/S) install puts the zip's files, and an
uninstaller, into %LOCALAPPDATA%\\Programs\\COM data transmission without asking
for rights, with a Start-menu shortcut and an entry in Apps & features; the
program started from there finds the simulated CH340 on COM5 and detects, reads
and erases; the uninstaller, also silent, then leaves the prefix's files and
registry as they were before the install. Exits 77 (skipped) without the installer.
"""

import argparse
import os
import re
import subprocess
import sys
import time
import zipfile

from wine_cases import (SESSIONS, Device, Failure, Screen, Wine, fresh_directory, run_checks,
                        run_sessions)

PRODUCT = "COM data transmission"
PROGRAM = "com-data-transmission.exe"
UNINSTALL_KEY = (r"HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Uninstall"
                 r"\io.github.comdt.ComDataTransmission")
# What the prefix may hold of this program once it is uninstalled: nothing.
TRACES = re.compile(r"com.data.transmission|comdt", re.IGNORECASE)


def prefix_files(wine):
    """Every file and folder on the prefix's drive C:, but those in temporary folders."""
    root = os.path.join(wine.env["WINEPREFIX"], "drive_c")
    found = set()
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d.lower() != "temp"]
        relative = os.path.relpath(folder, root)
        found.update(os.path.normpath(os.path.join(relative, name)) for name in dirs + files)
    return found


def registry_traces(wine):
    """Lines of the prefix's registry that mention the program, except Windows'
    list of files to delete at its next start."""
    lines = []
    for hive in ("system.reg", "user.reg", "userdef.reg"):
        with open(os.path.join(wine.env["WINEPREFIX"], hive), encoding="utf-8", errors="replace") as f:
            text = f.read()
        text = re.sub(r'"PendingFileRenameOperations"=str\(7\):"[^\n]*\n', "", text)
        lines += [f"{hive}: {line}" for line in text.splitlines() if TRACES.search(line)]
    return lines


def registry_values(wine, key):
    """The values of a key as `reg query` lists them, or None without the key."""
    result = subprocess.run(["wine", "reg", "query", key], env=wine.env, capture_output=True,
                            text=True, errors="replace")
    if result.returncode != 0:
        return None
    values = {}
    for line in result.stdout.splitlines():
        parts = re.split(r"\s{4}", line.strip(), maxsplit=2)
        if len(parts) == 3:
            name, kind, data = parts
            values[name] = int(data, 16) if kind == "REG_DWORD" else data
    return values


def run_silently(wine, command, what):
    started = time.monotonic()
    status = subprocess.run(["wine", *command], env=wine.env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, timeout=120).returncode
    # The uninstaller goes on as a copy of itself: wait for every Windows process.
    subprocess.run(["wineserver", "-w"], env=wine.env, timeout=120)
    if status != 0:
        raise Failure(f"{what}: status {status}")
    print(f"{what}: done in {time.monotonic() - started:.1f} s")


def check_installed(wine, folder, zip_files):
    if not os.path.isdir(folder):
        raise Failure(f"nothing installed in {folder}")
    installed = {os.path.relpath(os.path.join(d, f), folder).replace(os.sep, "/")
                 for d, _, files in os.walk(folder) for f in files}
    expected = set(zip_files) | {"Uninstall.exe"}
    if installed != expected:
        raise Failure(f"installed {sorted(installed)}, expected the zip's files and Uninstall.exe: "
                      f"{sorted(expected)}")
    print(f"installed {len(installed)} files in {folder}")


def check_shortcut(wine, program_path):
    start_menu = wine.path(wine.expand("%APPDATA%")) + "/Microsoft/Windows/Start Menu/Programs"
    shortcut = os.path.join(start_menu, f"{PRODUCT}.lnk")
    if not os.path.isfile(shortcut):
        raise Failure(f"no Start-menu shortcut {shortcut}")
    with open(shortcut, "rb") as f:
        link = f.read()
    # A shell link keeps its target's path, in ANSI and in UTF-16.
    if program_path.encode("utf-16-le") not in link and program_path.encode() not in link:
        raise Failure(f"the Start-menu shortcut does not lead to {program_path}")
    print(f"Start-menu shortcut leads to {program_path}")


def check_uninstall_entry(wine, folder_windows, version):
    values = registry_values(wine, UNINSTALL_KEY)
    if values is None:
        raise Failure(f"no {UNINSTALL_KEY}")
    program = f"{folder_windows}\\{PROGRAM}"
    expected = {
        "DisplayName": PRODUCT, "DisplayVersion": version,
        "Publisher": "COM data transmission developers",
        "DisplayIcon": f"{program},0", "InstallLocation": folder_windows,
        "UninstallString": f'"{folder_windows}\\Uninstall.exe"',
        "QuietUninstallString": f'"{folder_windows}\\Uninstall.exe" /S',
    }
    wrong = {name: values.get(name) for name, value in expected.items() if values.get(name) != value}
    if wrong:
        raise Failure(f"Apps & features entry: {wrong}, expected {expected}")
    size = values.get("EstimatedSize", 0)
    if not 5_000 <= size <= 200_000:
        raise Failure(f"Apps & features entry: EstimatedSize {size} KiB")
    print(f"Apps & features entry: {PRODUCT} {version}, {size} KiB")
    return values


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--setup", required=True)
    parser.add_argument("--zip", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--devsim", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    if not os.path.isfile(args.setup):
        print(f"skipped: no {args.setup} (scripts/build-windows builds it)")
        return 77
    with zipfile.ZipFile(args.zip) as z:
        # The zip holds one folder, com-data-transmission-<version>-win64/.
        zip_files = [name.split("/", 1)[1] for name in z.namelist() if not name.endswith("/")]

    work = fresh_directory(args.work)

    def checks(opened):
        screen = opened(Screen())
        device = opened(Device(args.devsim, work))
        wine = opened(Wine(work, screen.name))
        files_before = prefix_files(wine)
        traces_before = registry_traces(wine)
        if traces_before:
            raise Failure(f"a fresh prefix mentions the program: {traces_before}")

        run_silently(wine, [os.path.abspath(args.setup), "/S"], "silent install")
        folder_windows = wine.expand("%LOCALAPPDATA%") + f"\\Programs\\{PRODUCT}"
        folder = wine.path(folder_windows)
        check_installed(wine, folder, zip_files)
        check_shortcut(wine, f"{folder_windows}\\{PROGRAM}")
        entry = check_uninstall_entry(wine, folder_windows, args.version)

        run_sessions(SESSIONS[:1], screen, wine, os.path.join(folder, PROGRAM), device, work)

        uninstaller = re.fullmatch(r'"([^"]+)" /S', entry["QuietUninstallString"]).group(1)
        run_silently(wine, [wine.path(uninstaller), "/S"], "silent uninstall")
        left = sorted(prefix_files(wine) - files_before)
        if left:
            raise Failure(f"left after uninstalling: {left}")
        traces = registry_traces(wine)
        if traces:
            raise Failure(f"left in the registry after uninstalling: {traces}")
        print("uninstalled: no file, shortcut or registry entry left")

    return run_checks(checks)


if __name__ == "__main__":
    sys.exit(main())

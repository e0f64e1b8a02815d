# SPDX-License-Identifier: MIT
"""The installer over time: upgrade, downgrade, a chosen folder, the program
running, a failed uninstall, under Wine on a private X server.

    lifecycle_cases.py --win64 BUILD --source SOURCE_DIR --version VERSION
                       --window-style WINDOW_STYLE.EXE --hold-file HOLD_FILE.EXE --work DIR

Builds two more installers from the Windows build's tree with
cmake/WindowsInstaller.cmake: an older version whose tree has files the current
one no longer ships, and a newer one. Then, in one fresh Wine prefix, runs the
steps of STEPS in order, each a silent (/S) install or uninstall whose exit
status and outcome are checked: which version's files are in which folder (by
content), the Apps & features entry, the Start-menu shortcut's target and
working folder, and, while the program runs, that nothing was touched. Then,
for the /D= folders of MADE_FOLDERS, that the uninstaller removes the folders
the installer made, and only those, once they are empty. Exits 77 (skipped)
without the build.
"""

import argparse
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import time

from installer_cases import PRODUCT, PROGRAM, UNINSTALL_KEY, prefix_files, registry_traces, registry_values
from resources_cases import version_strings
from wine_cases import TITLE, Failure, Screen, Wine, fresh_directory, run_checks, wait_until

OLDER, NEWER = "1.0.0", "99.0.0"
# Files only the older version installs: one beside the program, one in a folder of its own.
OLDER_ONLY = {"old-notes.txt": b"only in the older version\r\n", "extras/old-plugin.dll": b"MZ old"}
FOLDER = r"C:\Tools\ComDT"  # a /D= folder; no blanks, so that _?= can follow it unquoted
UNINSTALL_KEY_PARENT = UNINSTALL_KEY.rsplit("\\", 1)[0]
PARTLY = "partly"

# /D= folders for the current version, each installed and uninstalled in turn:
# the folders that existed before, and the parents of a file the user put
# beside the program, stay; every other folder the installer made goes. Each
# row: the /D= folder, the folders made before the install, the user's file.
MADE_FOLDERS = [
    ("made with its parents", r"C:\Made\Deeper\ComDT", [], None),
    ("in a folder that was there", r"C:\Kept\New\ComDT", [r"C:\Kept"], None),
    ("a folder that was there itself", r"C:\Mine", [r"C:\Mine"], None),
    ("a made parent holding a user's file", r"C:\Shared\ComDT", [], r"C:\Shared\notes.txt"),
]

# Exit statuses of the installer and uninstaller (data/windows/installer.nsi).
DONE, RUNNING, NEWER_INSTALLED, NOT_REMOVED = 0, 3, 4, 5

# One step per row: what runs, the status it must end with, the version whose
# files FOLDER must then hold (None: nothing left anywhere; PARTLY: files may be
# gone, but the Apps & features entry stays for another try) and whether the
# program runs during it. A step that ends with RUNNING or NEWER_INSTALLED
# changes nothing at all.
STEPS = [
    ("older version into a chosen folder", ("setup", OLDER, ["/S", f"/D={FOLDER}"]), DONE, OLDER, False),
    ("upgrade: the folder remembered, the older files removed", ("setup", "current", ["/S"]), DONE, "current", False),
    ("reinstall while the program runs", ("setup", "current", ["/S"]), RUNNING, "current", True),
    ("upgrade while the program runs", ("setup", NEWER, ["/S"]), RUNNING, "current", True),
    ("uninstall while the program runs", ("uninstall", ["/S", f"_?={FOLDER}"]), RUNNING, "current", True),
    ("upgrade to a newer version", ("setup", NEWER, ["/S"]), DONE, NEWER, False),
    ("downgrade, silently", ("setup", "current", ["/S"]), NEWER_INSTALLED, NEWER, False),
    ("uninstall that cannot remove a file", ("uninstall-locked", ["/S", f"_?={FOLDER}"]), NOT_REMOVED, PARTLY, False),
    ("uninstall", ("uninstall", ["/S"]), DONE, None, False),
]


def tree_digest(folder):
    """Relative path -> SHA-256 of every file under folder."""
    found = {}
    for directory, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder).replace(os.sep, "/")] = hashlib.sha256(f.read()).hexdigest()
    return found


def build_installer(args, work, version, extra_files):
    """An installer of VERSION for the build's tree plus extra_files {path: bytes}."""
    root = os.path.join(work, f"tree-{version}")
    shutil.copytree(os.path.join(args.win64, "installer", "root"), root)
    for name, data in extra_files.items():
        os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    setup = os.path.join(work, f"setup-{version}.exe")
    subprocess.run(["cmake", f"-DSETTINGS={os.path.join(args.win64, 'installer-settings.cmake')}",
                    f"-DROOT={root}", f"-DWORK_DIR={os.path.join(work, 'nsis-' + version)}",
                    f"-DVERSION={version}", f"-DOUTFILE={setup}", "-DCOMPRESSOR=zlib",
                    "-P", os.path.join(args.source, "cmake", "WindowsInstaller.cmake")],
                   check=True, stdout=subprocess.DEVNULL)
    return setup, root


def shell_link(path):
    """The target and working folder a Windows shell link (.lnk) holds."""
    with open(path, "rb") as f:
        data = f.read()
    flags = struct.unpack_from("<I", data, 0x14)[0]
    offset = 0x4C
    if flags & 0x1:  # HasLinkTargetIDList
        offset += 2 + struct.unpack_from("<H", data, offset)[0]
    target = None
    if flags & 0x2:  # HasLinkInfo: the local base path, in ANSI
        info = data[offset:offset + struct.unpack_from("<I", data, offset)[0]]
        base = struct.unpack_from("<I", info, 16)[0]
        target = info[base:info.index(b"\0", base)].decode("latin-1")
        offset += len(info)
    strings = {}
    unicode = flags & 0x80
    for bit, name in ((0x4, "name"), (0x8, "relative"), (0x10, "folder"), (0x20, "arguments"), (0x40, "icon")):
        if flags & bit:
            count = struct.unpack_from("<H", data, offset)[0]
            size = count * (2 if unicode else 1)
            raw = data[offset + 2:offset + 2 + size]
            strings[name] = raw.decode("utf-16-le" if unicode else "latin-1").rstrip("\0")
            offset += 2 + size
    return target, strings.get("folder")


class Program:
    """The installed program, started from its folder and left running."""

    def __init__(self, wine, screen, folder):
        self.process = subprocess.Popen(["wine", os.path.join(folder, PROGRAM)], cwd=folder, env=wine.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until("the window", screen.window)

    def running(self):
        return self.process.poll() is None

    def close(self):
        if self.running():
            self.process.kill()
            self.process.wait()


def check_window_style(wine, helper):
    """No sizing frame and no maximize box: the window keeps one size."""
    out = subprocess.run(["wine", helper, TITLE], env=wine.env, capture_output=True, text=True,
                         timeout=60).stdout.split()
    wanted, unwanted = {"WS_CAPTION", "WS_SYSMENU", "WS_MINIMIZEBOX"}, {"WS_THICKFRAME", "WS_MAXIMIZEBOX"}
    if not wanted <= set(out) or unwanted & set(out):
        raise Failure(f"window style {out}: expected {sorted(wanted)} and none of {sorted(unwanted)}")
    print(f"  window style: {' '.join(out)}")


def check_made_folders(wine, setup, files_before):
    """MADE_FOLDERS: what an install into each folder and its uninstall leave."""
    drive = wine.path("C:\\")

    def run(command, what):
        got = subprocess.run(["wine", *command], env=wine.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, timeout=180).returncode
        # The uninstaller goes on as a copy of itself.
        subprocess.run(["wineserver", "-w"], env=wine.env, timeout=120)
        if got != DONE:
            raise Failure(f"{what}: status {got}")

    for name, target, existing, user_file in MADE_FOLDERS:
        print(f"uninstall {name} ({target}):")
        for folder in existing:
            os.makedirs(wine.path(folder))
        run([setup, "/S", f"/D={target}"], f"{name}: install")
        kept = {os.path.relpath(wine.path(f), drive) for f in existing}
        if user_file:
            with open(wine.path(user_file), "w") as f:
                f.write("the user's\r\n")
            parts = user_file[3:].split("\\")
            kept |= {os.path.join(*parts[:i]) for i in range(1, len(parts) + 1)}
        run([os.path.join(wine.path(target), "Uninstall.exe"), "/S"], f"{name}: uninstall")
        left = prefix_files(wine) - files_before
        if left != kept:
            raise Failure(f"{name}: left {sorted(left)}, expected {sorted(kept)}")
        print(f"  left {sorted(left) or 'nothing'}")
        for folder in {p.split(os.sep)[0] for p in kept}:
            shutil.rmtree(os.path.join(drive, folder))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--win64", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--window-style", required=True)
    parser.add_argument("--hold-file", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    current_setup = os.path.join(args.win64, f"com-data-transmission-{args.version}-win64-setup.exe")
    if not os.path.isfile(current_setup) or not os.path.isdir(os.path.join(args.win64, "installer", "root")):
        print(f"skipped: no {current_setup} (scripts/build-windows builds it)")
        return 77
    work = fresh_directory(args.work)

    def checks(opened):
        setups, trees = {"current": os.path.abspath(current_setup)}, {}
        trees["current"] = tree_digest(os.path.join(args.win64, "installer", "root"))
        for version, extra in ((OLDER, OLDER_ONLY), (NEWER, {})):
            setups[version], root = build_installer(args, work, version, extra)
            trees[version] = tree_digest(root)
        versions = {"current": args.version, OLDER: OLDER, NEWER: NEWER}

        screen = opened(Screen())
        wine = opened(Wine(work, screen.name))
        files_before, traces_before = prefix_files(wine), registry_traces(wine)
        folder = wine.path(FOLDER)
        default_folder = wine.path(wine.expand("%LOCALAPPDATA%") + f"\\Programs\\{PRODUCT}")
        shortcut = os.path.join(wine.path(wine.expand("%APPDATA%")),
                                "Microsoft", "Windows", "Start Menu", "Programs", f"{PRODUCT}.lnk")
        program = None

        for name, action, status, holds, running in STEPS:
            print(f"{name}:")
            if running and program is None:
                program = opened(Program(wine, screen, folder))
                check_window_style(wine, os.path.abspath(args.window_style))
            if not running and program is not None:
                program.close()
                program = None
                subprocess.run(["wineserver", "-w"], env=wine.env, timeout=60)
            before = tree_digest(folder) if os.path.isdir(folder) else {}
            entry_before = registry_values(wine, UNINSTALL_KEY)

            locked = None
            if action[0] == "setup":
                command = [setups[action[1]], *action[2]]
            else:
                command = [os.path.join(folder, "Uninstall.exe"), *action[1]]
                if action[0] == "uninstall-locked":
                    # A file another program holds open cannot be deleted.
                    locked = subprocess.Popen(["wine", os.path.abspath(args.hold_file), f"{FOLDER}\\styles\\qwindowsvistastyle.dll"],
                                              env=wine.env, stdout=subprocess.PIPE, text=True)
                    if locked.stdout.readline().strip() != "held":
                        raise Failure(f"{name}: hold_file.exe could not open the file")
            try:
                got = subprocess.run(["wine", *command], env=wine.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, timeout=180).returncode
                if command[-1] == "/S" and action[0] == "uninstall":
                    # The plain uninstaller goes on as a copy of itself.
                    subprocess.run(["wineserver", "-w"], env=wine.env, timeout=120)
            finally:
                if locked:
                    locked.kill()
                    locked.wait()
            if got != status:
                raise Failure(f"{name}: status {got}, expected {status}")

            if status in (RUNNING, NEWER_INSTALLED):
                after = tree_digest(folder) if os.path.isdir(folder) else {}
                if after != before:
                    changed = sorted(set(after.items()) ^ set(before.items()))
                    raise Failure(f"{name}: status {got}, yet the installed files changed: {changed[:6]}")
                if registry_values(wine, UNINSTALL_KEY) != entry_before:
                    raise Failure(f"{name}: status {got}, yet the Apps & features entry changed")
            if program is not None and not program.running():
                raise Failure(f"{name}: the program no longer runs")

            if holds == PARTLY:
                if registry_values(wine, UNINSTALL_KEY) != entry_before or not os.path.isfile(shortcut):
                    raise Failure(f"{name}: status {got}, yet the entry or the shortcut is gone")
                print(f"  status {got}; the Apps & features entry and the shortcut kept")
                continue
            if holds is None:
                left = sorted(prefix_files(wine) - files_before)
                if left or registry_traces(wine) != traces_before:
                    raise Failure(f"{name}: left behind {left} {registry_traces(wine)}")
                print(f"  status {got}; nothing left")
                continue
            expected = dict(trees[holds])
            installed = tree_digest(folder)
            uninstaller = installed.pop("Uninstall.exe", None)
            if installed != expected:
                wrong = sorted(set(installed) ^ set(expected)) or "contents differ"
                raise Failure(f"{name}: {FOLDER} does not hold version {versions[holds]} exactly: {wrong}")
            if uninstaller is None:
                raise Failure(f"{name}: no Uninstall.exe in {FOLDER}")
            if os.path.exists(default_folder):
                raise Failure(f"{name}: a second copy in {default_folder}")
            entry = registry_values(wine, UNINSTALL_KEY) or {}
            if (entry.get("DisplayVersion"), entry.get("InstallLocation")) != (versions[holds], FOLDER):
                raise Failure(f"{name}: Apps & features entry {entry}")
            listing = subprocess.run(["wine", "reg", "query", UNINSTALL_KEY_PARENT, "/s"], env=wine.env,
                                     capture_output=True, text=True, errors="replace").stdout
            others = len(re.findall(rf"^\s*DisplayName\s+REG_SZ\s+{PRODUCT}\s*$", listing, re.MULTILINE))
            if others != 1:
                raise Failure(f"{name}: {others} Apps & features entries name {PRODUCT}")
            target, working = shell_link(shortcut)
            if (target, working) != (f"{FOLDER}\\{PROGRAM}", FOLDER):
                raise Failure(f"{name}: the shortcut starts {target} in {working}")
            description = version_strings(os.path.join(folder, "Uninstall.exe")).get("FileDescription")
            if description != f"{PRODUCT} uninstaller":
                raise Failure(f"{name}: Uninstall.exe describes itself as {description!r}")
            print(f"  status {got}; {FOLDER} holds exactly version {versions[holds]}, one entry, "
                  f"the shortcut starts in {working}")

        if program is not None:
            program.close()
        check_made_folders(wine, setups["current"], files_before)

    return run_checks(checks)


if __name__ == "__main__":
    sys.exit(main())

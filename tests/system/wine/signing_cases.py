# SPDX-License-Identifier: MIT
"""Signing with a certificate, as scripts/build-windows does when one is given.

    signing_cases.py --win64 BUILD --source SOURCE_DIR --version VERSION --work DIR

Makes a throw-away self-signed certificate, and with COMDT_SIGN_CERT and
COMDT_SIGN_KEY naming it installs the Windows build's tree (which signs the
program) and builds its installer (which signs itself and the uninstaller it
writes). Installs that in a fresh Wine prefix and checks, for each file of
SIGNED, that osslsigncode finds a valid signature by that certificate; then
that the signed uninstaller still passes its own integrity check and removes
everything. Exits 77 (skipped) without the build.
"""

import argparse
import os
import subprocess
import sys

from installer_cases import PRODUCT, prefix_files
from wine_cases import Failure, Screen, Wine, fresh_directory, run_checks

# (what, where it is: in the signed tree, the installer, or installed)
SIGNED = [
    ("program, in the tree of the zip", "tree", "com-data-transmission.exe"),
    ("installer", "setup", None),
    ("program, installed", "installed", "com-data-transmission.exe"),
    ("uninstaller, installed", "installed", "Uninstall.exe"),
]
FOLDER = r"C:\Signed"


def verify(path, certificate):
    """osslsigncode's verdict on path's signature, checked against the certificate."""
    result = subprocess.run(["osslsigncode", "verify", "-CAfile", certificate, "-in", path],
                            capture_output=True, text=True)
    out = result.stdout + result.stderr
    return result.returncode == 0 and "Signature verification: ok" in out, out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--win64", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    settings = os.path.join(args.win64, "installer-settings.cmake")
    if not os.path.isfile(settings):
        print(f"skipped: no {settings} (scripts/build-windows makes it)")
        return 77
    work = fresh_directory(args.work)

    def checks(opened):
        certificate, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=COM data transmission test signer", "-keyout", key,
                        "-out", certificate], check=True, capture_output=True)
        env = dict(os.environ, COMDT_SIGN_CERT=certificate, COMDT_SIGN_KEY=key)
        tree, setup = os.path.join(work, "tree"), os.path.join(work, "signed-setup.exe")
        subprocess.run(["cmake", "--install", args.win64, "--prefix", tree, "--strip"], env=env,
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", f"-DSETTINGS={settings}", f"-DROOT={tree}",
                        f"-DWORK_DIR={os.path.join(work, 'nsis')}", f"-DOUTFILE={setup}",
                        "-DCOMPRESSOR=zlib", "-P", os.path.join(args.source, "cmake", "WindowsInstaller.cmake")],
                       env=env, check=True, stdout=subprocess.DEVNULL)

        screen = opened(Screen())
        wine = opened(Wine(work, screen.name))
        files_before = prefix_files(wine)
        status = subprocess.run(["wine", setup, "/S", f"/D={FOLDER}"], env=wine.env, capture_output=True,
                                timeout=180).returncode
        if status != 0:
            raise Failure(f"the signed installer: status {status}")
        places = {"tree": tree, "installed": wine.path(FOLDER)}
        for what, where, name in SIGNED:
            path = setup if where == "setup" else os.path.join(places[where], name)
            ok, out = verify(path, certificate)
            if not ok:
                raise Failure(f"{what}: no valid signature by the test certificate:\n{out}")
            print(f"{what}: signed, signature valid")

        # NSIS checks its own file before it runs: the signature must not break that.
        status = subprocess.run(["wine", os.path.join(places["installed"], "Uninstall.exe"), "/S",
                                 f"_?={FOLDER}"], env=wine.env, capture_output=True, timeout=180).returncode
        left = sorted(prefix_files(wine) - files_before - {"Signed", "Signed/Uninstall.exe"})
        if status != 0 or left:
            raise Failure(f"the signed uninstaller: status {status}, left {left}")
        print(f"the signed uninstaller runs and removes {PRODUCT}")

    return run_checks(checks)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Quenwold-Setup.exe under Wine: a silent install for the current user, the
installed launcher bringing a release next to itself inside Xvfb against the
loopback HTTPS update server, an upgrade in place by the installer of a newer
build, and the uninstaller removing exactly what the installer and the
launcher made. Then installs into folders of the player's choice (/D=): the
last one made owns the shortcuts and the entry, a later installer finds it
again, and its uninstall takes the logs when asked.

    test_setup.py SETUP_JSON    (tests/windows/setup.json in the mingw build)

WINEPREFIX must name a prepared prefix in which no Wine process runs and in
which Quenwold was never installed (scripts/windows-test.sh runs this in its
fresh prefix). Prints "PASS name" or "FAIL name: why" per case and exits
non-zero when a case failed. QUENWOLD_E2E_KEEP=1 keeps the folder.
"""

import json
import os
import shutil
import struct
import subprocess
import sys

sys.dont_write_bytecode = True  # the imports below leave no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import Failure, check, check_eq, read, state_json, wait_until, write  # noqa: E402
from test_launcher import World, first_start_log, win  # noqa: E402

UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quenwold"


class SetupWorld(World):
    """The world of test_launcher.py, with the install root and the logs where
    the installer and a launcher without QUENWOLD_HOME put them."""

    def __init__(self, setup):
        with open(setup["e2e"]) as f:
            super().__init__(json.load(f))
        self.setup = setup

    def wine_env(self):
        env = super().wine_env()
        del env["QUENWOLD_HOME"]
        return env

    def wine(self, *args, timeout=120):
        return subprocess.run(["wine", *args], env=self.wine_env(), capture_output=True, timeout=timeout)

    def unix(self, windows_path):
        done = self.wine("winepath", "-u", windows_path)
        check(done.returncode == 0, f"winepath -u {windows_path} failed")
        return done.stdout.decode().strip().rstrip("/")

    def find_folders(self):
        done = self.wine("cmd", "/c", "echo %LOCALAPPDATA%;%APPDATA%;%USERPROFILE%")
        local, roaming, profile = done.stdout.decode().strip().split(";")
        self.default_dir_win = local + r"\Programs\Quenwold"
        self.default_dir = self.unix(self.default_dir_win)
        self.start_menu_lnk = self.unix(roaming + r"\Microsoft\Windows\Start Menu\Programs") + "/Quenwold.lnk"
        desktop = self.unix(profile + r"\Desktop")
        # Wine links the prefix's Desktop to the user's own when there is one;
        # this test's shortcuts stay in the prefix.
        if os.path.islink(desktop):
            os.unlink(desktop)
            os.mkdir(desktop)
        self.desktop_lnk = desktop + "/Quenwold.lnk"
        self.home = self.unix(local + r"\Quenwold")  # the logs: World.logs() looks under it
        check(not os.path.exists(self.default_dir), f"{self.default_dir} exists before the first install")

    def run_setup(self, name, *switches, folder=None, status=0):
        line = " ".join([f'"{win(self.setup[name])}" /S', *switches])
        if folder:
            # /D= takes the rest of the command line, spaces and all, unquoted;
            # Wine would quote an argument with a space, so cmd starts it.
            line += " /D=" + folder
        batch = os.path.join(self.out, "setup.bat")
        write(batch, (line + "\r\nexit /b %errorlevel%\r\n").encode())
        done = self.wine("cmd", "/c", win(batch), timeout=300)
        check_eq(done.returncode, status, f"exit status of {line}")

    def uninstall(self, folder, *args):
        """The uninstaller copies itself to %TEMP% and returns at once; the copy
        runs with _?= naming the folder. Waits for that copy to end."""
        folder_win = win(folder)
        done = self.wine(os.path.join(folder, "uninstall.exe"), "/S", *args)
        check_eq(done.returncode, 0, "exit status of uninstall.exe /S")

        def copy_running():
            for pid in os.listdir("/proc"):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        line = f.read().decode(errors="replace")
                except OSError:
                    continue
                if "_?=" in line:
                    return True
            return False
        wait_until(lambda: not copy_running() and not os.path.exists(os.path.join(folder, "uninstall.exe")),
                   120, f"the uninstaller of {folder_win} to end")

    def registry(self):
        """The values of the uninstall key, or None when there is no key."""
        done = self.wine("reg", "query", UNINSTALL_KEY)
        if done.returncode != 0:
            return None
        values = {}
        for line in done.stdout.decode(errors="replace").splitlines():
            parts = line.strip().split("    ")
            if len(parts) == 3 and parts[1].startswith("REG_"):
                values[parts[0]] = parts[2]
        return values

    def check_registered(self, folder_win, version):
        values = self.registry()
        check(values is not None, f"no {UNINSTALL_KEY}")
        uninstaller = folder_win + r"\uninstall.exe"
        want = {
            "DisplayName": "Quenwold",
            "DisplayVersion": version,
            "Publisher": self.setup["publisher"],
            "DisplayIcon": folder_win + r"\launcher.exe,0",
            "InstallLocation": folder_win,
            "UninstallString": f'"{uninstaller}"',
            "QuietUninstallString": f'"{uninstaller}" /S',
            "NoModify": "0x1",
            "NoRepair": "0x1",
        }
        check_eq({k: values.get(k) for k in want}, want, "the uninstall entry")
        # In KiB, about the size of launcher.exe.
        size = int(values.get("EstimatedSize", "0"), 16)
        launcher_kib = os.path.getsize(os.path.join(self.unix(folder_win), "launcher.exe")) // 1024
        check(abs(size - launcher_kib) <= 1, f"EstimatedSize {size} KiB for a launcher of {launcher_kib} KiB")

    def check_shortcuts(self, folder_win, desktop=False):
        target = (folder_win + r"\launcher.exe").lower()
        for lnk, where in ((self.start_menu_lnk, "Start-menu"), (self.desktop_lnk, "desktop")):
            if where == "desktop" and not desktop:
                check(not os.path.exists(lnk), "a desktop shortcut nobody asked for")
                continue
            check(os.path.exists(lnk), f"no {where} shortcut Quenwold.lnk")
            data = read(lnk).lower()
            check(target.encode() in data or target.encode("utf-16-le") in data,
                  f"the {where} shortcut does not lead to {target}")


def version_string(exe, key):
    """A text of the version resource: the String record whose key it is
    (its length, value length and type, the key, padding to 4 bytes, the value)."""
    data = read(exe)
    name = key.encode("utf-16-le") + b"\0\0"
    at = data.find(name)
    if at < 6:
        return None
    start = at - 6
    _, value_words, _ = struct.unpack_from("<HHH", data, start)
    value = start + (6 + len(name) + 3) // 4 * 4
    return data[value:value + 2 * value_words].decode("utf-16-le", errors="replace").rstrip("\0")


def check_version(exe, what, description, version, publisher):
    want = {"ProductName": "Quenwold", "ProductVersion": version, "FileVersion": version,
            "CompanyName": publisher, "FileDescription": description}
    check_eq({key: version_string(exe, key) for key in want}, want, f"the version resource of {what}")


def listing(folder):
    """Every file and folder under folder, relative, with / between names."""
    found = []
    for top, dirs, files in os.walk(folder):
        rel = os.path.relpath(top, folder)
        for name in dirs + files:
            found.append(name if rel == "." else rel + "/" + name)
    return sorted(found)


def silent_install(w):
    w.find_folders()
    w.run_setup("setup")
    check_eq(sorted(os.listdir(w.default_dir)), ["launcher.exe", "uninstall.exe"], "the install folder")
    check_eq(read(os.path.join(w.default_dir, "launcher.exe")), w.launcher_bytes, "the installed launcher")
    publisher = w.setup["publisher"]
    check_version(os.path.join(w.default_dir, "launcher.exe"), "launcher.exe", "Quenwold launcher",
                  w.setup["version"], publisher)
    # Explorer shows a file's first icon, and GLFW gives its windows the one of this name.
    check("GLFW_ICON".encode("utf-16-le") in read(os.path.join(w.default_dir, "launcher.exe")),
          "launcher.exe has no icon GLFW_ICON")
    for name, version in (("setup", w.setup["version"]), ("setup_next", w.setup["version_next"])):
        check_version(w.setup[name], name, "Quenwold Setup", version, publisher)
    w.check_shortcuts(w.default_dir_win)
    w.check_registered(w.default_dir_win, w.setup["version"])
    # The uninstaller is made inside makensis; only the installed one shows it was signed.
    if w.setup["signing_ca"]:
        for name in ("launcher.exe", "uninstall.exe"):
            done = subprocess.run(["osslsigncode", "verify", "-CAfile", w.setup["signing_ca"], "-in",
                                   os.path.join(w.default_dir, name)], capture_output=True, timeout=120)
            check(done.returncode == 0 and b"Signature verification: ok" in done.stdout,
                  f"the installed {name} does not verify:\n{done.stdout.decode(errors='replace')}")


def installed_launcher_updates(w):
    w.root = w.default_dir
    folder, game = w.pack("1.0.0", "100", w.launcher_bytes)
    w.serve(folder)
    launcher = w.start_launcher("installed")
    w.wait_final("Up to date (version 1.0.0)")
    check_eq(w.messages(), first_start_log("1.0.0", "100"), "log of the installed launcher")
    w.check_installed("100", game)
    check_eq(sorted(os.listdir(w.root)),
             ["game", "launcher.exe", "launcher.json", "launcher.lock", "manifest.json", "manifest.sig.json",
              "serial.json", "uninstall.exe"],
             "the install folder after the first start")
    check_eq(read(os.path.join(w.root, "launcher.json")), state_json("100", None), "launcher.json")
    w.game = game
    w.running = launcher


def upgrade_in_place(w):
    # While the launcher runs its file cannot be replaced: a silent installer
    # waits a while for it, then gives up and changes nothing.
    w.run_setup("setup_next", status=3)
    check_eq(read(os.path.join(w.root, "launcher.exe")), w.launcher_bytes, "the launcher after a refused upgrade")
    w.end_launchers_in_root()
    # The player's channel and the install's rollout number, as a launcher that offers them keeps them.
    write(os.path.join(w.root, "channel.txt"), b"beta\n")
    write(os.path.join(w.root, "rollout-number.txt"), b"37\n")
    kept = {name: read(os.path.join(w.root, name))
            for name in ("launcher.json", "serial.json", "channel.txt", "rollout-number.txt")}
    w.run_setup("setup_next")
    check_eq(read(os.path.join(w.root, "launcher.exe")), read(w.setup["launcher_next"]), "the upgraded launcher")
    for name, data in kept.items():
        check_eq(read(os.path.join(w.root, name)), data, f"{name} after the upgrade")
    w.check_installed("100", w.game)
    check_eq(sorted(os.listdir(w.root)),
             ["channel.txt", "game", "launcher.exe", "launcher.json", "launcher.lock", "manifest.json",
              "manifest.sig.json", "rollout-number.txt", "serial.json", "uninstall.exe"],
             "the install folder after the upgrade")
    w.check_shortcuts(w.default_dir_win)
    w.check_registered(w.default_dir_win, w.setup["version_next"])


def uninstall_removes_what_it_made(w):
    root = lambda *name: os.path.join(w.root, *name)  # noqa: E731
    # What a cut run and a cut self-replacement leave, the record a launcher built to trust
    # verified files keeps, and a file of the player's.
    leftovers = ["launcher.new.exe", "launcher.old.exe", "launcher.swap", "launcher.part", "serial.part",
                 "verified.json", "verified.part", "manifest.json", "manifest.part", "manifest.sig.json",
                 "manifest.sig.part", "channel.txt", "channel.part", "serial.beta.json", "serial.beta.part",
                 "rollout-number.txt", "rollout-number.part"]
    for name in leftovers:
        write(root(name), b"left over\n")
    write(root("game", "200", "data", "level 1.part"), b"half a level\n")
    write(root("game", "200", "data", "level 1.part.sha256"), b"0" * 64 + b"\n")
    write(root("notes.txt"), b"the player's own\n")
    logs = listing(w.logs())
    check("launcher.log" in logs, "the launcher wrote no log")
    w.uninstall(w.root)
    check_eq(listing(w.root), ["notes.txt"], "what is left in the install folder")
    check(not os.path.exists(w.start_menu_lnk), "the Start-menu shortcut is left")
    check(w.registry() is None, "the uninstall entry is left")
    check_eq(listing(w.logs()), logs, "the logs after the uninstall")
    os.remove(root("notes.txt"))
    os.rmdir(w.root)


def chosen_folder(w):
    # A folder that already holds a "game" of something else is refused.
    other_win = r"C:\Other"
    other = w.unix("C:\\") + "/Other"
    write(os.path.join(other, "game", "save.dat"), b"another game's\n")
    w.run_setup("setup", folder=other_win, status=2)
    check_eq(listing(other), ["game", "game/save.dat"], "a refused folder")
    check(w.registry() is None, "a refused install registered itself")

    # An install into the default folder, then one elsewhere: the shortcuts
    # and the entry are the second's, and uninstalling the first leaves them.
    w.run_setup("setup")
    chosen_win = r"C:\Games\Quenwold Test"
    w.run_setup("setup", "/DESKTOP", folder=chosen_win)
    chosen = w.unix(chosen_win)
    check_eq(sorted(os.listdir(chosen)), ["launcher.exe", "uninstall.exe"], "the chosen folder")
    w.check_registered(chosen_win, w.setup["version"])
    w.check_shortcuts(chosen_win, desktop=True)
    w.uninstall(w.default_dir)
    check(not os.path.exists(w.default_dir), "the first install is left")
    w.check_registered(chosen_win, w.setup["version"])
    w.check_shortcuts(chosen_win, desktop=True)
    # The next installer, without /D=, upgrades the install where it is, and
    # keeps the desktop shortcut.
    w.run_setup("setup_next")
    check_eq(read(os.path.join(chosen, "launcher.exe")), read(w.setup["launcher_next"]), "the upgraded launcher")
    check(not os.path.exists(w.default_dir), "the upgrade installed into the default folder")
    w.check_shortcuts(chosen_win, desktop=True)
    w.check_registered(chosen_win, w.setup["version_next"])
    # Asked to, the uninstaller takes the launcher's logs too, and an empty
    # install folder goes.
    w.uninstall(chosen, "/LOGS")
    check(not os.path.exists(chosen), "the emptied install folder is left")
    check(not os.path.exists(w.start_menu_lnk), "the Start-menu shortcut is left")
    check(not os.path.exists(w.desktop_lnk), "the desktop shortcut is left")
    check(os.path.isdir(os.path.dirname(chosen)), "the folder above the install is gone")
    check(not os.path.exists(w.logs("launcher.log")), "the logs are left after /LOGS")
    check(w.registry() is None, "the uninstall entry is left")
    check_eq(listing(other), ["game", "game/save.dat"], "the refused folder after the uninstall")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        setup = json.load(f)
    check(os.environ.get("WINEPREFIX"), "WINEPREFIX is not set")
    w = SetupWorld(setup)
    failed = 0
    try:
        w.start_xvfb()
        w.start_server()
        for case in (silent_install, installed_launcher_updates, upgrade_in_place, uninstall_removes_what_it_made,
                     chosen_folder):
            try:
                case(w)
                print(f"PASS {case.__name__}", flush=True)
            except Failure as e:
                failed += 1
                print(f"FAIL {case.__name__}: {e}", flush=True)
                break  # each case builds on the one before
    finally:
        w.close()
        if failed and os.environ.get("QUENWOLD_E2E_KEEP"):
            print(f"kept {w.tmp}", flush=True)
        else:
            shutil.rmtree(w.tmp, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

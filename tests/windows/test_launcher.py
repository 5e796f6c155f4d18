#!/usr/bin/env python3
"""launcher.exe under Wine inside Xvfb, against the loopback HTTPS update server
reached as localhost: a first start that installs a small release, then a
second start whose release names another launcher build, so the launcher
replaces itself across two processes, a start against a server whose
certificate the launcher's built-in roots do not vouch for, and last a start of
the launcher.old.exe that a self-replacement cut between its two moves leaves,
then, each in an install root of its own, a signed release naming one file
twice in non-ASCII case (refused, nothing written) and builds A, b, a (game\\A
is game\\a, kept by pruning) with a Play whose game will not start (the reason
in the log), a chunked patch of a pak (only its changed chunks fetched),
then a release for Linux and one whose launcher is a Linux program, which
change nothing until the corrected release installs, and last
the window at 96, 144 and 192 DPI (Wine's LogPixels), judged by its
screenshots, a window told that its monitor's DPI changed (as on a move to
another monitor), which must then look as one started at that DPI, and last
windows under Mesa held to OpenGL 2.1 and 1.1, painted on the CPU, which must
update, start the game and look as OpenGL 3 draws them. The
screenshots stay in the "screenshots" folder of E2E_JSON for people.

    test_launcher.py E2E_JSON    (tests/windows/e2e.json in the mingw build)

WINEPREFIX must name a prepared prefix of its own (scripts/windows-test.sh
makes a fresh one) in which no Wine process runs: the first one started here
must see Xvfb's display, or no window can be made. The Wine processes this
test leaves are ended by the caller with the prefix. Prints "PASS name" or "FAIL name: why" per case and
exits non-zero when a case failed. QUENWOLD_E2E_KEEP=1 keeps the folder.
"""

import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui"))
from harness import Failure, check, check_eq, program_image, read, read_ppm, state_json, wait_until, write  # noqa: E402
from scaled_screen import Shot, check_scaled, describe, measure, play_ready, window_size  # noqa: E402

WAIT = float(os.environ.get("QUENWOLD_E2E_WAIT", "180"))  # Wine and llvmpipe are slow to start


def win(path):
    """The Windows name of a Linux path: Wine's drive Z: is the root folder."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def first_start_log(version, build):
    return ["launcher 0.1.0", "Checking for updates...", f"release {version} (build {build})",
            "Updating the launcher...", f"Up to date (version {version})"]


class World:
    def __init__(self, config):
        self.config = config
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="quenwold-windows-e2e-"))
        self.root = os.path.join(self.tmp, "root")
        self.home = os.path.join(self.tmp, "home")
        self.served = os.path.join(self.tmp, "served")
        self.releases = os.path.join(self.tmp, "releases")
        self.out = os.path.join(self.tmp, "out")
        for d in (self.root, self.home, self.served, self.releases, self.out):
            os.makedirs(d)
        self.launcher_bytes = read(config["launcher"])
        shutil.copyfile(config["launcher"], os.path.join(self.root, "launcher.exe"))
        self.xvfb = None
        self.display = None
        self.server = None
        self.processes = []

    def logs(self, *name):
        return os.path.join(self.home, "logs", *name)

    # --- display and server ---

    def start_xvfb(self):
        read_end, write_end = os.pipe()
        with open(os.path.join(self.out, "xvfb.stderr"), "wb") as err:
            self.xvfb = subprocess.Popen(
                # Room for the window at 200 %: only a window wholly on the
                # screen can be read back.
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1200x24", "-nolisten", "tcp"],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=err)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        check(number.isdigit(), "Xvfb did not tell its display")
        self.display = ":" + number

    def start_server(self, cert="server"):
        port_file = os.path.join(self.out, "port")
        if os.path.exists(port_file):
            os.remove(port_file)
        cmd = [sys.executable, self.config["server"], "--root", self.served,
               "--cert", os.path.join(self.config["pki"], cert + ".pem"),
               "--key", os.path.join(self.config["pki"], cert + "-key.pem"),
               "--port", str(self.config["port"]), "--port-file", port_file,
               "--log", os.path.join(self.out, "requests.log"),
               "--faults", os.path.join(self.out, "faults.json")]
        with open(os.path.join(self.out, "server.stderr"), "wb") as err:
            self.server = subprocess.Popen(cmd, stdout=err, stderr=err)
        wait_until(lambda: os.path.exists(port_file) or self.server.poll() is not None, 30, "the update server")
        check(self.server.poll() is None, "the update server did not start: " +
              read(os.path.join(self.out, "server.stderr")).decode(errors="replace")[-500:])

    def stop_server(self):
        self.server.terminate()
        self.server.wait()
        self.server = None

    def requests(self):
        try:
            lines = read(os.path.join(self.out, "requests.log")).decode().splitlines()
        except FileNotFoundError:
            return []
        return [line.partition(" ")[2].removeprefix("/client/") for line in lines]

    # --- Wine ---

    def wine_env(self):
        env = dict(os.environ)
        env.update({"WINEDEBUG": "-all", "DISPLAY": self.display, "QUENWOLD_HOME": win(self.home)})
        return env

    def run_tool(self, args):
        # Arguments outside ASCII reach Wine as UTF-8 whatever the caller's locale.
        env = dict(self.wine_env(), LC_ALL="C.UTF-8")
        done = subprocess.run(["wine", self.config["publish"]] + args, env=env, capture_output=True, timeout=300)
        check(done.returncode == 0, f"quenwold-publish {args[0]} failed ({done.returncode}): "
              f"{done.stdout.decode(errors='replace')}{done.stderr.decode(errors='replace')}")

    def pack(self, version, build, launcher, serial=None, name=None, game_exe=None, more=None, whole_files=False,
             store=None, channel=None):
        # Names that no ANSI code page holds, in the tool's arguments and in
        # the release: both sides must go through Unicode. Folders of builds
        # that differ only in case get names of their own (`name`): Wine
        # would find the one for the other.
        name = name or build
        src = os.path.join(self.releases, name + " ソース")
        folder = store or os.path.join(self.releases, name)
        game = {"quenwold.exe": game_exe or b"MZ the test game of build " + build.encode() + b"\n",
                "data/level 1.pak": (b"level data of build " + build.encode() + b"\n") * 5000,
                "data/readme": b"read me\n",
                "données.pak": b"des donn\xc3\xa9es of build " + build.encode() + b"\n",
                "日本/データ.bin": (b"\xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf " + build.encode() + b"\n") * 100000}
        game.update(more or {})
        for path, data in game.items():
            write(os.path.join(src, "ゲーム", path), data)
        write(os.path.join(src, "launcher.exe"), launcher)
        notes_text = f"Build {build}: été, 日本語\n"
        notes = os.path.join(src, "notes 日本語.txt")
        write(notes, notes_text.encode())
        self.run_tool(["pack", "--key", win(os.path.join(self.config["pki"], "manifest-key.pem")),
                       "--version", version, "--build", build, "--launcher", win(os.path.join(src, "launcher.exe")),
                       "--notes", win(notes), "--game", win(os.path.join(src, "ゲーム")), "--serial", serial or build,
                       win(folder)] + (["--whole-files"] if whole_files else [])
                      + (["--channel", channel] if channel else []))
        if channel:
            platform = "windows-x64" if launcher.startswith(b"MZ") else "linux-x64"
            manifest = json.loads(read(os.path.join(folder, platform, channel, "manifest.json")))
            check_eq(manifest["notes"], notes_text, "the notes of the packed release")
            return folder, game
        manifest = json.loads(read(os.path.join(folder, "manifest.json")))
        if whole_files:
            # As from before chunks: a manifest that names none.
            for entry in manifest["game"]:
                entry.pop("chunks", None)
            document = (json.dumps(manifest, indent=2) + "\n").encode()
            write(os.path.join(folder, "manifest.json"), document)
            write(os.path.join(folder, "manifest.json.sig"), self.sign(document))
        check_eq(manifest["notes"], notes_text, "the notes of the packed release")
        check_eq(sorted(entry["path"] for entry in manifest["game"]), sorted(game), "the files of the packed release")
        return folder, game

    def sign(self, document):
        """A manifest.json.sig for these bytes, made with the test key."""
        path = os.path.join(self.out, "to-sign.json")
        write(path, document)
        signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                                    os.path.join(self.config["pki"], "manifest-key.pem"), "-in", path],
                                   check=True, capture_output=True, timeout=60).stdout
        return (signature.hex() + "\n").encode()

    def serve(self, folder):
        shutil.rmtree(self.served)
        shutil.copytree(folder, self.served)

    def start_launcher(self, name, program="launcher.exe", root=None, env=None):
        err = open(os.path.join(self.out, name + ".stderr"), "wb")
        # From a folder of its own, so nothing depends on the current folder.
        cwd = os.path.join(self.tmp, "cwd")
        os.makedirs(cwd, exist_ok=True)
        proc = subprocess.Popen(["wine", os.path.join(root or self.root, program)], cwd=cwd,
                                env=dict(self.wine_env(), **(env or {})), stdin=subprocess.DEVNULL, stdout=err,
                                stderr=err)
        err.close()
        self.processes.append(proc)
        return proc

    def messages(self, name="launcher.log", summary=False):
        """The log's messages, each line checked for its "{seconds} {message}" form;
        the run's summary of what it fetched only when asked for."""
        try:
            text = read(self.logs(name)).decode()
        except FileNotFoundError:
            return []
        messages = []
        for line in text.split("\n")[:-1]:
            seconds, sep, message = line.partition(" ")
            check(sep and seconds.isdigit() and (seconds == "0" or not seconds.startswith("0")),
                  f"a malformed log line in {name}: {line!r}")
            if summary or not re.fullmatch(r"fetched [0-9]+ bytes, reused [0-9]+ bytes in [0-9]+ ms", message):
                messages.append(message)
        return messages

    def wait_final(self, text, name="launcher.log"):
        def done():
            m = self.messages(name)
            failed = [x for x in m if x.startswith(("The update failed", "Can't reach", "This update is not"))]
            if failed and failed[0] != text:
                raise Failure(f"the launcher ended with {failed[0]!r}; its log: {m!r}")
            # A failure's status line may be followed by its detail line.
            return text in m
        wait_until(done, WAIT, f"{text!r} in {name}")

    def set_dpi(self, dpi):
        """Wine 8 takes its DPI from this value (and from HKLM's Hardware
        Profiles\\Current\\Software\\Fonts only when it is missing); each
        process reads it as it starts."""
        done = subprocess.run(["wine", "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t",
                               "REG_DWORD", "/d", str(dpi), "/f"], env=self.wine_env(), capture_output=True,
                              timeout=120)
        check(done.returncode == 0, f"wine reg add LogPixels {dpi} failed: {done.stderr.decode(errors='replace')}")

    def x(self, *args):
        return subprocess.run(list(args), env=dict(os.environ, DISPLAY=self.display), capture_output=True,
                              timeout=60)

    def windows_named(self, name):
        return [int(x) for x in self.x("xdotool", "search", "--name", f"^{name}$").stdout.split()]

    def screenshot(self, window, path):
        """(width, height, rgb) of the window, also saved as a PNG at path."""
        done = self.x("import", "-display", self.display, "-window", str(window), "-depth", "8", "ppm:-")
        if done.returncode != 0:
            return None  # not mapped yet, or gone
        subprocess.run(["convert", "ppm:-", path], input=done.stdout, check=True, timeout=60)
        return read_ppm(done.stdout)

    def window_box(self, window):
        """(x, y, width, height) of an X window."""
        out = self.x("xdotool", "getwindowgeometry", "--shell", str(window)).stdout.decode()
        got = dict(line.split("=", 1) for line in out.split())
        return tuple(int(got[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def forget_log(self):
        """Removes launcher.log, so that waiting for a final status sees only the next start's."""
        try:
            os.remove(self.logs("launcher.log"))
        except FileNotFoundError:
            pass

    def new_root(self, name):
        """Another install root with the launcher as built, for cases of their own."""
        root = os.path.join(self.tmp, name)
        os.makedirs(root)
        shutil.copyfile(self.config["launcher"], os.path.join(root, "launcher.exe"))
        return root

    def sign(self, manifest_bytes):
        """manifest.json.sig for these bytes, made with the test key by openssl."""
        path = os.path.join(self.out, "to-sign.json")
        write(path, manifest_bytes)
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                              os.path.join(self.config["pki"], "manifest-key.pem"), "-in", path],
                             check=True, capture_output=True, timeout=60).stdout
        check(len(sig) == 64, f"openssl made a signature of {len(sig)} bytes")
        return (sig.hex() + "\n").encode()

    def check_installed(self, build, game, root=None):
        for path, data in game.items():
            got = os.path.join(root or self.root, "game", build, *path.split("/"))
            check(os.path.exists(got), f"{path} of build {build} is not installed")
            check(read(got) == data, f"{path} of build {build} has other bytes")

    def end_launchers_in_root(self):
        """Ends every launcher of this test's install, those the launcher started included."""
        for proc in self.processes:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        mark = win(self.root).encode()
        for pid in os.listdir("/proc"):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if mark in f.read():
                        os.kill(int(pid), signal.SIGKILL)
            except (OSError, ValueError):
                pass
        time.sleep(1)

    def close(self):
        for proc in self.processes:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        if self.server:
            self.server.terminate()
            self.server.wait()
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait()


def first_start(w):
    folder, game = w.pack("1.0.0", "100", w.launcher_bytes, whole_files=True)
    w.serve(folder)
    # Every body gzip-encoded: the Windows build decodes them as the Linux one does.
    write(os.path.join(w.out, "faults.json"), json.dumps({"*": {"gzip": True}}))
    launcher = w.start_launcher("first")
    w.wait_final("Up to date (version 1.0.0)")
    check_eq(w.messages(), first_start_log("1.0.0", "100"), "log of the first start")
    # Counted as decoded: the gzip on the way does not change the figures.
    summary = w.messages(summary=True)[-2]
    check(re.fullmatch(f"fetched {sum(len(d) for d in game.values())} bytes, reused 0 bytes in [0-9]+ ms", summary),
          f"the summary of the first start: {summary!r}")
    check_eq(read(os.path.join(w.root, "launcher.json")), state_json("100", None), "launcher.json")
    w.check_installed("100", game)
    check_eq(sorted(os.listdir(os.path.join(w.root, "game"))), ["100"], "release folders")
    check_eq(sorted(os.listdir(w.root)), ["game", "launcher.exe", "launcher.json", "launcher.lock", "manifest.json",
                                          "manifest.sig.json", "serial.json"], "the install root")
    check_eq(read(os.path.join(w.root, "launcher.exe")), w.launcher_bytes, "the launcher file")
    check_eq(w.requests()[:2], ["manifest.json", "manifest.json.sig"], "the first requests")
    check(launcher.poll() is None, "the launcher ended by itself")
    # The window stays open until the player closes it; this test ends the process.
    launcher.kill()
    launcher.wait()


def self_replacement(w):
    write(os.path.join(w.out, "faults.json"), "{}")
    new_launcher = w.launcher_bytes + b"\n\0quenwold windows e2e: another launcher build\n"
    folder, game = w.pack("2.0.0", "200", new_launcher)
    w.serve(folder)
    before = len(w.requests())
    old = w.start_launcher("old")
    check_eq(old.wait(WAIT), 0, "exit status of the old launcher")
    # The new process rotated the old one's log to launcher.1.log.
    w.wait_final("Up to date (version 2.0.0)")
    check_eq(w.messages("launcher.1.log"),
             ["launcher 0.1.0", "Checking for updates...", "release 2.0.0 (build 200)", "Updating the launcher...",
              "Starting the new launcher..."], "log of the old process")
    check_eq(w.messages(), first_start_log("2.0.0", "200"), "log of the new process")
    check_eq(w.messages("launcher.2.log"), first_start_log("1.0.0", "100"), "log of the first start")
    check_eq(read(os.path.join(w.root, "launcher.exe")), new_launcher, "the launcher file after the swap")
    for name in ("launcher.old.exe", "launcher.new.exe"):
        check(not os.path.exists(os.path.join(w.root, name)), f"{name} is left behind")
    check_eq(read(os.path.join(w.root, "launcher.json")), state_json("200", "100"), "launcher.json")
    w.check_installed("200", game)
    check_eq(sorted(os.listdir(os.path.join(w.root, "game"))), ["100", "200"], "release folders")
    new_name = "files/" + hashlib.sha256(new_launcher).hexdigest()
    check_eq(w.requests()[before:before + 5],
             ["manifest.json", "manifest.json.sig", new_name, "manifest.json", "manifest.json.sig"],
             "requests of the old and the new process")


def untrusted_server_is_unreachable(w):
    # Only the built-in roots count: a server whose certificate another CA
    # signed is not reached, whatever the system's own store holds.
    w.stop_server()
    w.start_server(cert="untrusted-server")
    before = len(w.requests())
    launcher = w.start_launcher("untrusted")
    w.wait_final("Can't reach the Quenwold server")
    wait_until(lambda: len(w.messages()) > 3, WAIT, "the detail line after the status line")
    check_eq(w.requests()[before:], [], "requests that got through the TLS handshake")
    check_eq(w.messages(), ["launcher 0.1.0", "Checking for updates...", "Can't reach the Quenwold server",
                            "detail: SSL certificate problem: unable to get local issuer certificate"],
             "log of a start against an untrusted server")
    check_eq(read(os.path.join(w.root, "launcher.json")), state_json("200", "100"), "launcher.json")
    launcher.kill()
    launcher.wait()


def leftover_of_a_cut_swap(w):
    # What a self-replacement killed between its two moves leaves: the
    # launcher's own name recorded, the running file moved aside, the new one
    # not yet in place, and nothing under launcher.exe. The player starts the
    # old one that was left.
    w.stop_server()
    w.start_server()
    third = w.launcher_bytes + b"\n\0quenwold windows e2e: a third launcher build\n"
    folder, game = w.pack("3.0.0", "300", third)
    w.serve(folder)
    root = lambda name: os.path.join(w.root, name)  # noqa: E731
    os.replace(root("launcher.exe"), root("launcher.old.exe"))
    write(root("launcher.new.exe"), third)
    write(root("launcher.swap"), "launcher.exe\n")
    before = len(w.requests())
    old = w.start_launcher("leftover", program="launcher.old.exe")
    # It takes the name back, replaces itself in two moves and starts the new launcher.
    check_eq(old.wait(WAIT), 0, "exit status of the leftover")
    w.wait_final("Up to date (version 3.0.0)")
    check_eq(w.messages("launcher.1.log")[-2:], ["Updating the launcher...", "Starting the new launcher..."],
             "log of the leftover")
    check_eq(read(root("launcher.exe")), third, "the launcher under its own name")
    for name in ("launcher.new.exe", "launcher.swap"):
        check(not os.path.exists(root(name)), f"{name} is left behind")
    check_eq(read(root("launcher.json")), state_json("300", "200"), "launcher.json")
    w.check_installed("300", game)
    new_name = "files/" + hashlib.sha256(third).hexdigest()
    check_eq(w.requests()[before:before + 3], ["manifest.json", "manifest.json.sig", new_name],
             "requests of the leftover")
    # Under Wine the new launcher that the leftover started keeps the
    # leftover's file in use while it runs; once it has ended, the next start
    # removes the file.
    w.end_launchers_in_root()
    again = w.start_launcher("again")
    done = ["Up to date (version 3.0.0)"]
    wait_until(lambda: w.messages("launcher.1.log")[-1:] == done and w.messages()[-1:] == done, WAIT,
               "the next start to be up to date")
    check(not os.path.exists(root("launcher.old.exe")), "launcher.old.exe is left behind")
    again.kill()
    again.wait()


class KeepServed:
    """Serves what the server served before once the case ends, for the cases after it."""

    def __init__(self, w):
        self.w = w

    def __enter__(self):
        self.saved = os.path.join(self.w.tmp, "served-before")
        shutil.rmtree(self.saved, ignore_errors=True)
        shutil.copytree(self.w.served, self.saved)

    def __exit__(self, *exc):
        shutil.rmtree(self.w.served)
        shutil.copytree(self.saved, self.w.served)


def non_ascii_case_pair_is_refused(w):
    # Two entries whose names differ only in non-ASCII case are one file on
    # Windows: a release pack would refuse, signed by hand. Refused before
    # anything is written.
    root = w.new_root("root-case-pair")
    with KeepServed(w):
        folder, game = w.pack("4.0.0", "400", w.launcher_bytes, name="case-pair")
        doc = json.loads(read(os.path.join(folder, "manifest.json")))
        other = b"other bytes\n"
        doc["game"] += [{"path": "Äpfel.pak", "sha256": hashlib.sha256(b"apples\n").hexdigest(), "size": 7},
                        {"path": "äpfel.pak", "sha256": hashlib.sha256(other).hexdigest(), "size": len(other)}]
        manifest = json.dumps(doc, ensure_ascii=False, indent=2).encode()
        write(os.path.join(folder, "manifest.json"), manifest)
        write(os.path.join(folder, "manifest.json.sig"), w.sign(manifest))
        w.serve(folder)
        before = len(w.requests())
        w.forget_log()
        launcher = w.start_launcher("case-pair", root=root)
        w.wait_final("The update failed: the release names one file twice: äpfel.pak")
        check_eq(w.messages(), ["launcher 0.1.0", "Checking for updates...",
                                "The update failed: the release names one file twice: äpfel.pak"],
                 "log of a release naming one file twice")
        check_eq(w.requests()[before:], ["manifest.json", "manifest.json.sig"], "what was fetched")
        check_eq(sorted(os.listdir(root)), ["launcher.exe"], "the install root")
        launcher.kill()
        launcher.wait()


def builds_differing_in_case(w):
    # Builds A, then b, then a: on Windows game\A is game\a, the installed
    # build's folder, which pruning must keep. Then Play, with a game that is
    # no program: the reason is in the log.
    root = w.new_root("root-builds")
    with KeepServed(w):
        installed = None
        for version, build, serial in (("5.0.0", "A", "500"), ("5.1.0", "b", "501"), ("5.2.0", "a", "502")):
            folder, installed = w.pack(version, build, w.launcher_bytes, serial=serial, name=f"build-{serial}")
            w.serve(folder)
            w.forget_log()
            launcher = w.start_launcher(f"build-{build}-{serial}", root=root)
            w.wait_final(f"Up to date (version {version})")
            if build != "a":
                launcher.kill()
                launcher.wait()
        check_eq(read(os.path.join(root, "launcher.json")), state_json("a", "b"), "launcher.json")
        check_eq(sorted(os.listdir(os.path.join(root, "game"))), ["A", "b"], "release folders")
        # The folder made for A holds build a's files, as Windows takes them for one.
        w.check_installed("A", installed, root=root)

        # Play: the window's Play button, bottom right (the window is 520 x 380 at 96 DPI).
        window = wait_until(lambda: w.windows_named("Quenwold"), WAIT, "the launcher's window")[-1]
        exe = win(root) + "\\game\\a\\quenwold.exe"

        def reason():
            messages = w.messages()
            if f"starting {exe}" not in messages:
                w.x("xdotool", "mousemove", "--window", str(window), "--sync", "448", "351")
                time.sleep(0.2)
                w.x("xdotool", "click", "1")
                time.sleep(1)
                return None
            after = messages[messages.index(f"starting {exe}") + 1:]
            return after[:1]

        why = wait_until(reason, WAIT, "Play to start the game")
        check(why[0].startswith("the game would not start: ") and "(os error " in why[0],
              f"the line after the game's start: {why!r}")
        check(launcher.poll() is None, "the launcher ended after a game that would not start")
        launcher.kill()
        launcher.wait()
def chunked_patch(w):
    # A pak changed inside: the next build fetches the chunks that changed and
    # finds the rest in the installed one.
    root = w.new_root("root-chunks")
    rnd = random.Random(11)
    pak = rnd.randbytes(3_000_000)
    patched = pak[:1_000_000] + rnd.randbytes(30_000) + pak[1_010_000:]
    with KeepServed(w):
        for version, build, data in (("8.0.0", "800", pak), ("8.1.0", "801", patched)):
            folder, game = w.pack(version, build, w.launcher_bytes, more={"data/big.pak": data})
            w.serve(folder)
            w.forget_log()
            before = len(w.requests())
            launcher = w.start_launcher(f"chunks-{build}", root=root)
            w.wait_final(f"Up to date (version {version})")
            launcher.kill()
            launcher.wait()
            w.check_installed(build, game, root=root)
            asked = w.requests()[before:]
            check_eq(asked[:2], ["manifest.json", "manifest.json.sig"], f"the first requests of build {build}")
            check(asked[2:] and all(name.startswith("chunks/") for name in asked[2:]),
                  f"what build {build} fetched: {asked[2:]}")
        sent = sum(os.path.getsize(os.path.join(folder, *name.split("/"))) for name in asked[2:])
        check(sent < 300_000, f"the patch of a 3 MB pak fetched {sent} bytes")
        check(not os.path.exists(os.path.join(root, "chunks")), "the chunks' waiting room after the patch")


def release_for_another_system(w):
    # A Linux launcher packed for Windows players: the release is for
    # linux-x64, and launcher.exe installs nothing of it. Under a manifest
    # that says windows-x64 it is fetched, but never put in launcher.exe's
    # place: Windows could not start it, and nothing could replace it again.
    root = lambda name: os.path.join(w.root, name)  # noqa: E731
    linux_launcher = program_image("linux-x64", b"\0quenwold windows e2e: a Linux launcher\n")
    folder, _ = w.pack("4.0.0", "400", linux_launcher)
    manifest = json.loads(read(os.path.join(folder, "manifest.json")))
    check_eq((manifest["product"], manifest["platform"]), ("quenwold", "linux-x64"), "what the release is for")
    own = read(root("launcher.exe"))
    installed = {name: read(root(name)) for name in ("launcher.json", "serial.json")}
    linux_object = "files/" + hashlib.sha256(linux_launcher).hexdigest()
    for failure, fetched in (("this release is for quenwold linux-x64, not for this launcher", []),
                             ("the release's launcher is not a program for this system", [linux_object])):
        if fetched:
            manifest["platform"] = "windows-x64"
            document = json.dumps(manifest, indent=2).encode()
            write(os.path.join(folder, "manifest.json"), document)
            write(os.path.join(folder, "manifest.json.sig"), w.sign(document))
        w.serve(folder)
        # This start's log, not the one before it.
        if os.path.exists(w.logs("launcher.log")):
            os.remove(w.logs("launcher.log"))
        before = len(w.requests())
        launcher = w.start_launcher("another-system")
        w.wait_final("The update failed: " + failure)
        check_eq(w.messages()[2:], ["release 4.0.0 (build 400)", *(["Updating the launcher..."] if fetched else []),
                                    "The update failed: " + failure], "log of the refused release")
        check_eq(w.requests()[before:], ["manifest.json", "manifest.json.sig", *fetched], "what it fetched")
        check_eq(read(root("launcher.exe")), own, "the launcher file")
        for name in ("launcher.new.exe", "launcher.old.exe", "launcher.swap"):
            check(not os.path.exists(root(name)), f"{name} after the refusal")
        check(not os.path.exists(os.path.join(w.root, "game", "400")), "game/400 after the refusal")
        check_eq({name: read(root(name)) for name in installed}, installed, "launcher.json and serial.json")
        launcher.kill()
        launcher.wait()

    # The corrected release installs at the next start.
    folder, game = w.pack("4.0.1", "401", own)
    w.serve(folder)
    os.remove(w.logs("launcher.log"))
    launcher = w.start_launcher("corrected")
    w.wait_final("Up to date (version 4.0.1)")
    check_eq(read(root("launcher.json")), state_json("401", "300"), "launcher.json")
    w.check_installed("401", game)
    launcher.kill()
    launcher.wait()


class Nginx:
    """nginx serving a folder under /client/ on the test server's port, over TLS
    with HTTP/2 offered; requests() are the names it was asked for, in order."""

    def __init__(self, w, folder):
        self.folder = os.path.join(w.tmp, "nginx")
        os.makedirs(os.path.join(self.folder, "temp"))
        self.log = os.path.join(self.folder, "access.log")
        pki = w.config["pki"]
        self.conf = os.path.join(self.folder, "nginx.conf")
        # One process (no master, no workers), so nothing outlives it.
        write(self.conf, f"""daemon off;
master_process off;
pid {self.folder}/nginx.pid;
error_log {self.folder}/error.log notice;
events {{ worker_connections 256; }}
http {{
    log_format names '$uri';
    access_log {self.log} names;
    client_body_temp_path {self.folder}/temp/body;
    proxy_temp_path {self.folder}/temp/proxy;
    fastcgi_temp_path {self.folder}/temp/fastcgi;
    uwsgi_temp_path {self.folder}/temp/uwsgi;
    scgi_temp_path {self.folder}/temp/scgi;
    default_type application/octet-stream;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate {pki}/server.pem;
    ssl_certificate_key {pki}/server-key.pem;
    server {{
        listen 127.0.0.1:{w.config["port"]} ssl http2;
        location /client/ {{ alias {folder}/; }}
    }}
}}
""".encode())

    def __enter__(self):
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.proc = subprocess.Popen([nginx, "-p", self.folder, "-c", self.conf, "-e",
                                      os.path.join(self.folder, "error.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(os.path.join(self.folder, "nginx.pid")) or self.proc.poll() is not None,
                   30, "nginx")
        check(self.proc.poll() is None, "nginx did not start: " +
              read(os.path.join(self.folder, "error.log")).decode(errors="replace")[-500:])
        return self

    def __exit__(self, *_):
        self.proc.terminate()
        self.proc.wait()

    def requests(self):
        try:
            lines = read(self.log).decode().splitlines()
        except FileNotFoundError:
            return []
        return [line.removeprefix("/client/") for line in lines]


def one_store_with_linux(w):
    # The Linux and the Windows release of a build in one store, each pair in
    # its platform's folder with a serial of its own: a launcher built for the
    # live channel asks for windows-x64/live/ and fetches the objects both share.
    root = w.new_root("root-store")
    store = os.path.join(w.releases, "store")
    linux_launcher = program_image("linux-x64", b"\0quenwold windows e2e: the Linux launcher\n")
    w.pack("9.0.0", "900", linux_launcher, serial="7", store=store, channel="live")
    channels = read(w.config["launcher_channels"])
    _, game = w.pack("9.0.0", "900", channels, serial="60", store=store, channel="live")
    manifests = {p: json.loads(read(os.path.join(store, p, "live", "manifest.json")))
                 for p in ("linux-x64", "windows-x64")}
    check_eq(manifests["linux-x64"]["game"], manifests["windows-x64"]["game"], "the objects both releases name")
    check_eq((manifests["linux-x64"]["serial"], manifests["windows-x64"]["serial"]), (7, 60), "their serials")
    write(os.path.join(root, "launcher.exe"), channels)
    # Served by Debian's nginx, as a player's server would be, in place of the test server.
    w.stop_server()
    try:
        with Nginx(w, store) as nginx:
            w.forget_log()
            launcher = w.start_launcher("one-store", root=root)
            w.wait_final("Up to date (version 9.0.0)")
            launcher.kill()
            launcher.wait()
            asked = nginx.requests()
    finally:
        w.start_server()
    check_eq(asked[:2], ["windows-x64/live/manifest.json", "windows-x64/live/manifest.json.sig"], "the pair asked for")
    check(all(name.startswith(("files/", "chunks/")) for name in asked[2:]), f"what else it fetched: {asked}")
    check_eq(len(asked), len(set(asked)), f"each object once: {asked}")
    check_eq(json.loads(read(os.path.join(root, "serial.json")))["serial"], 60, "serial.json")
    w.check_installed("900", game, root=root)


def ready_shot(w, launcher, scale, path):
    """The first screenshot of the window at this scale with Play ready."""
    def ready():
        check(launcher.poll() is None, f"the launcher at {scale}x ended ({launcher.returncode})")
        windows = w.windows_named("Quenwold")
        shot = windows and w.screenshot(windows[-1], path)
        return Shot(*shot) if shot and play_ready(Shot(*shot), scale) else None

    width, height = window_size(scale)
    return wait_until(ready, WAIT, f"a {width}x{height} screenshot of the ready window (see {path})")


FIGURES = {}  # what high_dpi measured, by DPI


def high_dpi(w):
    # The launcher of the case before, up to date: the same screen at every DPI.
    folder = w.config["screenshots"]
    os.makedirs(folder, exist_ok=True)
    figures = FIGURES
    for dpi in (96, 144, 192):
        scale = dpi / 96
        w.set_dpi(dpi)
        wait_until(lambda: not w.windows_named("Quenwold"), WAIT, "the window of the launcher before to go")
        launcher = w.start_launcher(f"dpi-{dpi}")
        shot = ready_shot(w, launcher, scale, os.path.join(folder, f"dpi-{dpi}.png"))
        launcher.kill()
        launcher.wait()
        got = figures[dpi] = measure(shot, scale)
        print(f"high_dpi: {dpi} DPI: {describe(got)}", flush=True)
        check_scaled(got, figures[96], scale, f"at {dpi} DPI")
    with open(os.path.join(folder, "dpi.txt"), "w") as f:
        for dpi, got in figures.items():
            f.write(f"{dpi} DPI: {describe(got)}\n")


def dpi_change(w):
    # Wine as Windows 8.1: GLFW then takes the new DPI from the message alone,
    # not from a suggested window box, which another process cannot pass.
    done = subprocess.run(["wine", "reg", "add", r"HKCU\Software\Wine", "/v", "Version", "/d", "win81", "/f"],
                          env=w.wine_env(), capture_output=True, timeout=120)
    check(done.returncode == 0, "wine reg add Version failed")
    w.set_dpi(96)
    wait_until(lambda: not w.windows_named("Quenwold"), WAIT, "the window of the launcher before to go")
    launcher = w.start_launcher("dpi-change")
    folder = w.config["screenshots"]
    ready_shot(w, launcher, 1.0, os.path.join(folder, "dpi-change-96.png"))
    window = w.windows_named("Quenwold")[-1]
    # Away from the screen's edges, which would stop it growing about its centre.
    w.x("xdotool", "windowmove", "--sync", str(window), "400", "300")
    wait_until(lambda: w.window_box(window)[:2] == (400, 300), WAIT, "the window moved to 400, 300")
    for dpi in (192, 144, 96):
        before = w.window_box(window)
        done = subprocess.run(["wine", w.config["post_dpi_change"], str(dpi)], env=w.wine_env(), capture_output=True,
                              timeout=120)
        check(done.returncode == 0, f"post_dpi_change {dpi} failed ({done.returncode})")
        shot = ready_shot(w, launcher, dpi / 96, os.path.join(folder, f"dpi-change-to-{dpi}.png"))
        got = measure(shot, dpi / 96)
        after = w.window_box(window)
        print(f"dpi_change: to {dpi} DPI: window at {after}, from {before}; {describe(got)}", flush=True)
        check_eq(got, FIGURES[dpi], f"the window moved to {dpi} DPI against one started there")
        centre = lambda b: (b[0] + b[2] // 2, b[1] + b[3] // 2)  # noqa: E731
        check(max(abs(a - b) for a, b in zip(centre(after), centre(before))) <= 1,
              f"the window's centre moved from {before} to {after}")
    launcher.kill()
    launcher.wait()
    subprocess.run(["wine", "reg", "delete", r"HKCU\Software\Wine", "/v", "Version", "/f"], env=w.wine_env(),
                   capture_output=True, timeout=120)


# Mesa, which Wine's OpenGL goes to, held to the versions of a Windows
# machine without a GPU driver: Microsoft's OpenGL 1.1, and 2.1.
LIMITED_OPENGL = [
    ("2.1", "6.0.0", "600", {"MESA_GL_VERSION_OVERRIDE": "2.1", "MESA_GLSL_VERSION_OVERRIDE": "120"}),
    ("1.1", "7.0.0", "700", {"MESA_GL_VERSION_OVERRIDE": "1.1"}),
]


def compare_shots(got, want, what):
    check_eq((got.width, got.height), (want.width, want.height), f"{what}: the window's size")
    worst, differing = 0, 0
    for i in range(0, len(got.rgb), 3):
        d = max(abs(got.rgb[i + k] - want.rgb[i + k]) for k in range(3))
        worst = max(worst, d)
        differing += d > 1
    print(f"{what}: {differing} pixels differ by more than 1, by {worst} at most", flush=True)
    check(worst <= 2, f"{what}: a pixel {worst} away from OpenGL 3's")
    check(differing <= 20, f"{what}: {differing} pixels more than 1 away from OpenGL 3's")


def remove_log(w):
    if os.path.exists(w.logs("launcher.log")):
        os.remove(w.logs("launcher.log"))


def painted_without_opengl3(w):
    # Where no OpenGL 3.0 context can be made the window paints every frame
    # on the CPU: it updates, starts the game, and looks as OpenGL 3 draws it.
    folder = w.config["screenshots"]
    w.set_dpi(96)
    # Kept off the window, so neither screenshot shows a hovered button.
    w.x("xdotool", "mousemove", "0", "0")
    game_exe = read(w.config["game"])
    for version, release, build, limit in LIMITED_OPENGL:
        wait_until(lambda: not w.windows_named("Quenwold"), WAIT, "the window of the launcher before to go")
        running = read(os.path.join(w.root, "launcher.exe"))
        served, game = w.pack(release, build, running, game_exe=game_exe)
        w.serve(served)
        name = f"opengl{version}"
        # Each start's log alone, so no line of the start before is taken for its own.
        remove_log(w)
        launcher = w.start_launcher(name, env=limit)
        w.wait_final(f"Up to date (version {release})")
        w.check_installed(build, game)
        messages = w.messages()
        # The line says what the launcher got, so it shows the limit held.
        check(len(messages) > 1 and messages[1].startswith("no OpenGL 3.0 (")
              and f"): frames painted on the CPU, shown through OpenGL {version} " in messages[1],
              f"the log's line on the painted window with OpenGL {version}: {messages!r}")
        painted = ready_shot(w, launcher, 1.0, os.path.join(folder, f"{name}-painted.png"))
        window = str(w.windows_named("Quenwold")[-1])
        w.x("xdotool", "windowfocus", "--sync", window)
        w.x("xdotool", "key", "--clearmodifiers", "Return")
        ran = os.path.join(w.root, "game", build, "ran.txt")
        wait_until(lambda: os.path.exists(ran), WAIT, f"the game started by Enter with OpenGL {version}")
        check_eq(launcher.wait(WAIT), 0, f"exit status after starting the game with OpenGL {version}")
        last = w.messages()[-1]
        check(last.startswith("starting ") and last.endswith(f"\\game\\{build}\\quenwold.exe"),
              f"the log's last line with OpenGL {version}: {last!r}")

        # The same screen through OpenGL 3.
        wait_until(lambda: not w.windows_named("Quenwold"), WAIT, "the painted window to go")
        remove_log(w)
        drawn_launcher = w.start_launcher(f"{name}-drawn")
        w.wait_final(f"Up to date (version {release})")
        drawn = ready_shot(w, drawn_launcher, 1.0, os.path.join(folder, f"{name}-drawn.png"))
        check(not any(m.startswith("no OpenGL 3.0") for m in w.messages()), "a painted window with OpenGL 3")
        drawn_launcher.kill()
        drawn_launcher.wait()
        compare_shots(painted, drawn, f"up to date with OpenGL {version}")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        config = json.load(f)
    check(os.environ.get("WINEPREFIX"), "WINEPREFIX is not set")
    w = World(config)
    failed = 0
    try:
        w.start_xvfb()
        w.start_server()
        for case in (first_start, self_replacement, untrusted_server_is_unreachable, leftover_of_a_cut_swap,
                     non_ascii_case_pair_is_refused, builds_differing_in_case, chunked_patch,
                     release_for_another_system,
                     high_dpi, dpi_change, painted_without_opengl3, one_store_with_linux):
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

"""The end-to-end harness: real launcher processes under Xvfb against the
loopback HTTPS update server, each test in a temporary world of its own.

A test script defines cases with @case and ends with `harness.main()`; CTest
runs it once per case: `python3 test_x.py CASE`. The paths come from the
environment, which tests/e2e/CMakeLists.txt sets:

    QUENWOLD_E2E_LAUNCHER   the loopback launcher (trusts the test CA and key)
    QUENWOLD_E2E_LAUNCHER_MIN_SERIAL_10   the same, built with QUENWOLD_MIN_SERIAL 10
    QUENWOLD_E2E_LAUNCHER_OFFLINE   the same, built with QUENWOLD_OFFLINE_PLAY
    QUENWOLD_E2E_LAUNCHER_CHANNELS  the same, built with QUENWOLD_CHANNEL live and
                                    QUENWOLD_PLAYER_CHANNELS beta
    QUENWOLD_E2E_PUBLISH    quenwold-publish
    QUENWOLD_E2E_PKI        ca.pem, server.pem, server-key.pem, manifest-key.pem
    QUENWOLD_E2E_SERVER     tests/fixtures/update_server.py
    QUENWOLD_TEST_PORT      the port compiled into the loopback launcher
    QUENWOLD_E2E_NGINX      Debian's nginx, for the cases that use it (start_nginx)
    QUENWOLD_E2E_PROXY      tests/fixtures/fault_proxy.py

A world is one temporary folder:

    root/      the install root: a copy of the launcher, named "launcher"
    home/      QUENWOLD_HOME (holds logs/)
    cwd/       the launcher's working folder; must stay empty
    userhome/  HOME of the launcher; must stay empty
    served/    the release the server serves under /client/
    releases/  releases packed by the test
    out/       server log, faults, screenshots, the launchers' stderr

Set QUENWOLD_E2E_KEEP=1 to keep the folder of a failed test.
"""

import ctypes
import ctypes.util
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

LAUNCHER_NAME = "launcher"
GAME_EXE = "quenwold.exe"
WAIT = float(os.environ.get("QUENWOLD_E2E_WAIT", "60"))
CHUNK_MIN = 16 << 10  # the chunker's least cut: a file no longer is one chunk

FINAL_PREFIXES = (
    "Up to date (version ",
    "Can't reach the Quenwold server",
    "This update is not signed by Quenwold. Not installing it.",
    "The update failed: ",
    "Starting the new launcher...",
)

SUMMARY = re.compile(r"fetched ([0-9]+) bytes, reused ([0-9]+) bytes in ([0-9]+) ms")

# The test game: records where it ran and with what in ran.txt in its own
# folder, whole or not at all.
GAME_SCRIPT = b"""#!/bin/sh
here=$(cd "$(dirname "$0")" && pwd -P)
{
  printf 'cwd %s\\n' "$(pwd -P)"
  printf 'argc %s\\n' "$#"
  for a in "$@"; do printf 'arg %s\\n' "$a"; done
} > "$here/ran.tmp" && mv "$here/ran.tmp" "$here/ran.txt"
"""


class Failure(Exception):
    pass


class Skipped(Exception):
    pass


def skip(why):
    """Ends the case as skipped: this machine cannot set it up."""
    raise Skipped(why)


def check(cond, what):
    if not cond:
        raise Failure(what)


def check_eq(got, want, what):
    if got != want:
        raise Failure(f"{what}:\n  got:  {got!r}\n  want: {want!r}")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def state_json(current, previous):
    """launcher.json exactly as the launcher writes it."""

    def value(v):
        return "null" if v is None else json.dumps(v)

    return f'{{\n  "current": {value(current)},\n  "previous": {value(previous)}\n}}'.encode()


def wait_until(pred, timeout, what):
    end = time.monotonic() + timeout
    while True:
        got = pred()
        if got:
            return got
        if time.monotonic() > end:
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(0.05)


def env_path(name):
    value = os.environ.get(name)
    if not value:
        raise Failure(f"{name} is not set (run the tests through ctest)")
    return value


# --- processes ------------------------------------------------------------

def become_subreaper():
    """Orphans of our children (the launcher a self-replacement starts, the game)
    are reparented to us, so we can wait for them and see their exit status."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def children_of_us():
    me = os.getpid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read().decode(errors="replace")
        except OSError:
            continue
        # pid (comm) state ppid ...: comm may hold spaces and parentheses.
        fields = stat[stat.rfind(")") + 2 :].split()
        if len(fields) > 1 and int(fields[1]) == me and fields[0] != "Z":
            found.append(int(entry))
    return found


def exe_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def inode_of(path):
    try:
        return os.stat(path).st_ino
    except FileNotFoundError:
        return None


def exit_status(wait_status):
    if os.WIFEXITED(wait_status):
        return os.WEXITSTATUS(wait_status)
    return -os.WTERMSIG(wait_status)


class Process:
    """A process we can wait for: our own child or an orphan reparented to us."""

    def __init__(self, pid, name, popen=None):
        self.pid = pid
        self.name = name
        self.popen = popen
        self.status = None

    def poll(self):
        if self.status is None and self.popen is not None:
            self.status = self.popen.poll()
        elif self.status is None:
            try:
                pid, st = os.waitpid(self.pid, os.WNOHANG)
            except ChildProcessError:
                raise Failure(f"{self.name} (pid {self.pid}) is not ours to wait for")
            if pid:
                self.status = exit_status(st)
        return self.status

    def wait(self, timeout=WAIT):
        wait_until(lambda: self.poll() is not None, timeout, f"{self.name} to exit")
        return self.status

    def kill(self):
        if self.poll() is None:
            os.kill(self.pid, signal.SIGKILL)
            self.wait()


# --- X ----------------------------------------------------------------------

class Xvfb:
    def __init__(self, out):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(w,),
            stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(out, "xvfb.log"), "wb"),
        )
        os.close(w)
        number = b""
        with os.fdopen(r, "rb") as f:
            while not number.endswith(b"\n"):
                piece = f.read(1)
                if not piece:
                    break
                number += piece
        if not number.strip():
            raise Failure("Xvfb did not start")
        self.display = ":" + number.decode().strip()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class XDisplay:
    """Just enough Xlib to ask a window to close the way a window manager does."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [
            ("type", ctypes.c_int),
            ("serial", ctypes.c_ulong),
            ("send_event", ctypes.c_int),
            ("display", ctypes.c_void_p),
            ("window", ctypes.c_ulong),
            ("message_type", ctypes.c_ulong),
            ("format", ctypes.c_int),
            ("data", ctypes.c_long * 5),
            ("pad", ctypes.c_long * 24),  # XEvent is 24 longs; room to spare
        ]

    def __init__(self, display):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XInternAtom.restype = ctypes.c_ulong
        self.x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise Failure(f"cannot open display {display}")

    def close_window(self, window):
        ev = self.ClientMessage()
        ev.type = 33  # ClientMessage
        ev.window = window
        ev.message_type = self.x.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        ev.format = 32
        ev.data[0] = self.x.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)
        ev.data[1] = 0  # CurrentTime
        self.x.XSendEvent(self.dpy, window, 0, 0, ctypes.byref(ev))
        self.x.XFlush(self.dpy)

    def quick_click(self, button=1):
        """A press and release of a mouse button sent together, as one batch
        of events, wherever the pointer is."""
        xtst = ctypes.CDLL("libXtst.so.6")
        xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        xtst.XTestFakeButtonEvent(self.dpy, button, 1, 0)
        xtst.XTestFakeButtonEvent(self.dpy, button, 0, 0)
        self.x.XFlush(self.dpy)

    def disconnect(self):
        self.x.XCloseDisplay(self.dpy)


def read_ppm(data):
    """(width, height, rgb bytes) of a binary PPM (P6, maxval 255)."""
    tokens = []
    i = 0
    while len(tokens) < 4:
        while data[i : i + 1].isspace():
            i += 1
        if data[i : i + 1] == b"#":
            i = data.index(b"\n", i) + 1
            continue
        j = i
        while not data[j : j + 1].isspace():
            j += 1
        tokens.append(data[i:j])
        i = j
    check(tokens[0] == b"P6" and tokens[3] == b"255", "screenshot is not an 8-bit PPM")
    w, h = int(tokens[1]), int(tokens[2])
    return w, h, data[i + 1 : i + 1 + w * h * 3]


# --- the world ---------------------------------------------------------------

class Release:
    def __init__(self, folder, version, build, notes, game, launcher, serial, manifest_dir=None):
        self.folder = folder  # the store: files/ and chunks/
        self.manifest_dir = manifest_dir or folder  # where its manifest.json is
        self.version = version
        self.build = build
        self.notes = notes
        self.game = game  # path -> bytes
        self.launcher = launcher  # bytes
        self.serial = serial

    @property
    def manifest(self):
        return json.loads(read(os.path.join(self.manifest_dir, "manifest.json")))

    def file_name(self, path):
        """The server name of a game file packed whole: files/<sha256>."""
        return "files/" + sha256(self.game[path])

    def entry(self, path):
        return next(e for e in self.manifest["game"] if e["path"] == path)

    def chunk_list(self, path):
        """The chunks of a game file, in order: (sha256, size, stored size)."""
        ref = self.entry(path)["chunks"]
        data = subprocess.run(["zstd", "-dc", os.path.join(self.folder, "chunks", ref["sha256"])],
                              check=True, capture_output=True, timeout=30).stdout
        check(data[:8] == b"QWCHUNK1" and len(data) == ref["size"], f"the chunk list of {path}")
        count = int.from_bytes(data[16:24], "little")
        records = []
        for i in range(count):
            r = data[24 + 40 * i:64 + 40 * i]
            records.append((r[8:40].hex(), int.from_bytes(r[0:4], "little"), int.from_bytes(r[4:8], "little")))
        return records

    def chunk_names(self, paths, before=None):
        """What installing these game files fetches: each one's list and its
        chunks, but none that the same path in release `before` holds. A file
        no longer than the chunker's least cut (16 KiB) is its one chunk and
        needs no list."""
        held = set()
        if before is not None:
            for path in paths:
                if path in before.game:
                    held |= {c[0] for c in before.chunk_list(path)}
        names = set()
        for path in paths:
            if self.entry(path)["size"] > CHUNK_MIN:
                names.add("chunks/" + self.entry(path)["chunks"]["sha256"])
            names |= {"chunks/" + c[0] for c in self.chunk_list(path) if c[0] not in held}
        return names


class Launcher:
    """One launcher process and the log it writes."""

    def __init__(self, world, proc, log_path, stale_inode):
        self.world = world
        self.proc = proc
        self.log_path = log_path
        # The log of an earlier run is still there until this one rotates it;
        # this run's log is the first other file at log_path, followed by its
        # inode through later rotations.
        self.stale_inode = stale_inode
        self.inode = None
        self._window = None

    def own_log(self):
        """The path of this run's log (launcher.log or, once rotated, launcher.N.log), or None."""
        if self.inode is None:
            try:
                inode = os.stat(self.log_path).st_ino
            except FileNotFoundError:
                return None
            if inode == self.stale_inode:
                return None
            self.inode = inode
        folder = os.path.dirname(self.log_path)
        for name in ["launcher.log"] + [f"launcher.{n}.log" for n in range(1, 5)]:
            path = os.path.join(folder, name)
            try:
                if os.stat(path).st_ino == self.inode:
                    return path
            except FileNotFoundError:
                pass
        return None

    def messages(self, summary=False):
        path = self.own_log()
        return [] if path is None else self.world.log_messages(path, summary)

    def wait_log(self, timeout=WAIT):
        """Waits until this run has opened its log (it does so before its window)."""
        end = time.monotonic() + timeout
        while self.own_log() is None:
            if self.proc.poll() is not None or time.monotonic() > end:
                return False
            time.sleep(0.005)
        return True

    def wait_for(self, pred, what, timeout=WAIT, after=0):
        """Waits until a message from index `after` on satisfies pred; returns its index."""

        def found():
            msgs = self.messages()
            for i in range(after, len(msgs)):
                if pred(msgs[i]):
                    return i + 1
            if self.proc.poll() is not None:
                raise Failure(f"the launcher exited ({self.proc.status}) before {what}; log: {msgs!r}"
                              f"{self.world.stderr_tail()}")
            return 0

        return wait_until(found, timeout, f"{what}; log so far: {self.messages()!r}") - 1

    def wait_final(self, after=0, timeout=WAIT):
        """The index and text of the first final status from index `after` on."""
        i = self.wait_for(lambda m: m.startswith(FINAL_PREFIXES), "a final status", timeout, after)
        return i, self.messages()[i]

    def window(self):
        if self._window is None or not self.world.window_exists(self._window):
            self._window = self.world.find_window()
        return self._window

    def close(self):
        self.world.xdisplay().close_window(self.window())
        return self.proc.wait()

    def kill(self):
        self.proc.kill()

    def press_enter(self):
        w = str(self.window())
        self.world.xdotool("windowfocus", "--sync", w)
        self.world.xdotool("key", "--clearmodifiers", "Return")

    def screenshot(self, name):
        """Saves the window as out/<name>.png and returns (width, height, rgb)."""
        w = str(self.window())
        # Generous: on a loaded machine a window painted on the CPU keeps the X server busy.
        ppm = subprocess.run(["import", "-display", self.world.display, "-window", w, "-depth", "8", "ppm:-"],
                             check=True, capture_output=True, timeout=120).stdout
        subprocess.run(["convert", "ppm:-", os.path.join(self.world.out, name + ".png")], input=ppm, check=True,
                       timeout=120)
        return read_ppm(ppm)

    def button_boxes(self):
        """The buttons of the bottom panel, left to right, as (x0, x1, y0, y1).

        Buttons at rest are filled with (42, 39, 34) and the panel with
        (16, 15, 13); the columns holding button fill in the bottom rows are
        the buttons. The notes box border has that colour too, so only the rows
        below it are looked at."""
        width, height, rgb = self.screenshot("buttons")
        fill = (42, 39, 34)
        top = max(0, height - 50)
        cols = {}
        for y in range(top, height):
            row = rgb[y * width * 3 : (y + 1) * width * 3]
            for x in range(width):
                if tuple(row[x * 3 : x * 3 + 3]) == fill:
                    lo, hi = cols.get(x, (y, y))
                    cols[x] = (min(lo, y), max(hi, y))
        boxes = []
        for x in sorted(cols):
            if boxes and x == boxes[-1][1] + 1:
                x0, _, y0, y1 = boxes[-1]
                boxes[-1] = (x0, x, min(y0, cols[x][0]), max(y1, cols[x][1]))
            else:
                boxes.append((x, x, cols[x][0], cols[x][1]))
        return [b for b in boxes if b[1] - b[0] >= 10]

    def click_retry(self, timeout=WAIT):
        """Clicks Retry, the button left of Play, once it is on the screen (the
        frame of a status comes a moment after its log line)."""
        end = time.monotonic() + timeout
        while len(boxes := self.button_boxes()) < 2:
            check(time.monotonic() < end, f"no Retry button beside Play (buttons found: {boxes})")
            time.sleep(0.1)
        x0, x1, y0, y1 = boxes[-2]
        self.click((x0 + x1) // 2, (y0 + y1) // 2)

    def click(self, x, y):
        w = str(self.window())
        self.world.xdotool("mousemove", "--window", w, "--sync", str(x), str(y))
        time.sleep(0.15)
        self.world.xdotool("mousedown", "1")
        time.sleep(0.1)
        self.world.xdotool("mouseup", "1")
        time.sleep(0.1)
        # Off the button again, so its hover colour does not hide it from the next look.
        self.world.xdotool("mousemove", "--window", w, "5", "5")


class World:
    def __init__(self, name):
        self.name = name
        self.launcher_bin = env_path("QUENWOLD_E2E_LAUNCHER")
        self.publish_bin = env_path("QUENWOLD_E2E_PUBLISH")
        self.pki = env_path("QUENWOLD_E2E_PKI")
        self.server_py = env_path("QUENWOLD_E2E_SERVER")
        self.port = int(env_path("QUENWOLD_TEST_PORT"))
        self.key = os.path.join(self.pki, "manifest-key.pem")
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix=f"quenwold-e2e-{name}-"))
        self.root = os.path.join(self.tmp, "root")
        self.home = os.path.join(self.tmp, "home")
        self.cwd = os.path.join(self.tmp, "cwd")
        self.userhome = os.path.join(self.tmp, "userhome")
        self.served = os.path.join(self.tmp, "served")
        self.releases = os.path.join(self.tmp, "releases")
        self.out = os.path.join(self.tmp, "out")
        for d in (self.root, self.home, self.cwd, self.userhome, self.served, self.releases, self.out):
            os.makedirs(d)
        self.server_log = os.path.join(self.out, "requests.log")
        self.sent_log = os.path.join(self.out, "sent.log")
        self.answer_log = os.path.join(self.out, "answers.log")
        self._answers_seen = 0
        self.faults_file = os.path.join(self.out, "faults.json")
        self._requests_seen = 0
        self.server = None
        self.launchers = []
        self._xdisplay = None
        self._stderr_files = []
        self._serial = 0  # of the last release packed
        self.nginx = None
        self.proxy = None
        self.launcher_bytes = read(self.launcher_bin)
        shutil.copy2(self.launcher_bin, os.path.join(self.root, LAUNCHER_NAME))
        # Last, so that nothing after it can fail and leave it running.
        self.xvfb = Xvfb(self.out)
        self.display = self.xvfb.display

    def use_launcher(self, variable):
        """Installs another launcher build, named by an environment variable, before anything runs."""
        self.launcher_bin = env_path(variable)
        self.launcher_bytes = read(self.launcher_bin)
        shutil.copy2(self.launcher_bin, os.path.join(self.root, LAUNCHER_NAME))

    # --- releases ---

    def pack(self, version, build, game=None, notes=None, launcher=None, name=None, serial=None, expires_in=None,
             game_exe=True, product=None, whole_files=False, store=None, channel=None, rollout=None):
        """Packs a release with quenwold-publish and the test key. `game` maps
        paths to bytes (a quenwold.exe is added when absent, unless not
        `game_exe`); `launcher` is the launcher's bytes (default: the one
        installed in root). Each release gets the next serial unless given
        one; `expires_in` is in days; `product` is pack's --product;
        `whole_files` makes a release as from before chunks: the game files
        whole (files/<sha256>) and a manifest that names no chunks. `store`
        packs into that folder (shared by releases) instead of one of its own,
        `channel` to its linux-x64/CHANNEL/, `rollout` is pack's --rollout."""
        game = dict(game if game is not None else default_game(build))
        if game_exe:
            game.setdefault(GAME_EXE, GAME_SCRIPT)
        launcher = self.launcher_bytes if launcher is None else launcher
        base = os.path.join(self.releases, name or f"{build}")
        src = base + ".src"
        folder = store or base + ".out"
        for path, data in game.items():
            write(os.path.join(src, "game", path), data)
        os.makedirs(os.path.join(src, "game"), exist_ok=True)
        launcher_file = os.path.join(src, LAUNCHER_NAME)
        write(launcher_file, launcher)
        os.chmod(launcher_file, 0o755)
        cmd = [self.publish_bin, "pack", "--key", self.key, "--version", version, "--build", build,
               "--launcher", launcher_file, "--game", os.path.join(src, "game")]
        if whole_files:
            cmd += ["--whole-files"]
        if notes is not None:
            write(base + ".notes", notes)
            cmd += ["--notes", base + ".notes"]
        serial = self._serial + 1 if serial is None else serial
        self._serial = max(self._serial, serial)
        cmd += ["--serial", str(serial)]
        if expires_in is not None:
            cmd += ["--expires-in", str(expires_in)]
        if not game_exe:
            cmd += ["--no-game-executable"]
        if product is not None:
            cmd += ["--product", product]
        if channel is not None:
            cmd += ["--channel", channel]
        if rollout is not None:
            cmd += ["--rollout", str(rollout)]
        self.run_tool(cmd + [folder])
        platform = "windows-x64" if launcher.startswith(b"MZ") else "linux-x64"
        manifest_dir = os.path.join(folder, platform, channel) if channel is not None else folder
        if whole_files:
            manifest_file = os.path.join(folder, "manifest.json")
            manifest = json.loads(read(manifest_file))
            for entry in manifest["game"]:
                entry.pop("chunks", None)
            data = (json.dumps(manifest, indent=2) + "\n").encode()
            write(manifest_file, data)
            write(manifest_file + ".sig", self.sign(data))
        return Release(folder, version, build, notes or "", game, launcher, serial, manifest_dir)

    def sign(self, manifest_bytes):
        """A manifest.json.sig for these bytes, made with the test key."""
        path = os.path.join(self.out, "to-sign.json")
        write(path, manifest_bytes)
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", self.key, "-in", path],
                             check=True, capture_output=True, timeout=30).stdout
        check(len(sig) == 64, f"openssl made a signature of {len(sig)} bytes")
        return (sig.hex() + "\n").encode()

    def serve(self, release):
        """Makes the server offer this release (the server reads files per request)."""
        shutil.rmtree(self.served)
        shutil.copytree(release.folder, self.served)

    def served_path(self, name):
        return os.path.join(self.served, name)

    # --- the server ---

    def start_server(self):
        check(self.server is None, "the server is already running")
        port_file = os.path.join(self.out, "port")
        if os.path.exists(port_file):
            os.remove(port_file)
        cmd = [sys.executable, self.server_py, "--root", self.served, "--cert",
               os.path.join(self.pki, "server.pem"), "--key", os.path.join(self.pki, "server-key.pem"),
               "--port", str(self.port), "--port-file", port_file, "--log", self.server_log,
               "--sent-log", self.sent_log, "--answer-log", self.answer_log,
               "--faults", self.faults_file]
        # The port is fixed; another test run on this machine may hold it for a while.
        end = time.monotonic() + 120
        while True:
            with open(os.path.join(self.out, "server.stderr"), "wb") as err:
                self.server = subprocess.Popen(cmd, stdout=err, stderr=err)
            try:
                wait_until(lambda: os.path.exists(port_file) or self.server.poll() is not None, 20,
                           "the update server")
            except Failure:
                self.stop_server()
                raise
            if self.server.poll() is None:
                return
            self.server = None
            if "Address already in use" not in self.tail("server.stderr") or time.monotonic() > end:
                raise Failure(f"the update server did not start:{self.tail('server.stderr')}")
            time.sleep(0.5)

    def stop_server(self):
        if self.server is not None:
            self.server.terminate()
            try:
                self.server.wait(10)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
            self.server = None

    # --- nginx ---

    def start_nginx(self, http_lines=""):
        """Debian's nginx serving served/ under /client/ over TLS, HTTP/2
        offered and connections kept alive, as a player's server would; the
        launcher's port is a fault proxy in front of it (set_proxy_faults).
        http_lines go into its http block."""
        check(self.server is None and self.nginx is None, "a server is already running")
        folder = os.path.join(self.out, "nginx")
        os.makedirs(os.path.join(folder, "temp"))
        socket_path = os.path.join(folder, "nginx.sock")
        self.nginx_log = os.path.join(folder, "access.log")
        # One process (no master, no workers), so nothing outlives it.
        conf = f"""daemon off;
master_process off;
pid {folder}/nginx.pid;
error_log {folder}/error.log notice;
events {{ worker_connections 256; }}
http {{
    log_format requests '$request_method $uri $status $body_bytes_sent $server_protocol $connection '
                        '$connection_requests "$http_range" $ssl_session_reused';
    access_log {self.nginx_log} requests;
    client_body_temp_path {folder}/temp/body;
    proxy_temp_path {folder}/temp/proxy;
    fastcgi_temp_path {folder}/temp/fastcgi;
    uwsgi_temp_path {folder}/temp/uwsgi;
    scgi_temp_path {folder}/temp/scgi;
    default_type application/octet-stream;
    sendfile on;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache shared:tls:1m;
    ssl_certificate {self.pki}/server.pem;
    ssl_certificate_key {self.pki}/server-key.pem;
    {http_lines}
    server {{
        listen unix:{socket_path} ssl http2;
        location /client/ {{ alias {self.served}/; }}
    }}
}}
"""
        conf_path = os.path.join(folder, "nginx.conf")
        write(conf_path, conf)
        with open(os.path.join(self.out, "nginx.stderr"), "wb") as err:
            self.nginx = subprocess.Popen([env_path("QUENWOLD_E2E_NGINX"), "-p", folder, "-c", conf_path, "-e",
                                           os.path.join(folder, "error.log")], stdout=err, stderr=err)
        wait_until(lambda: os.path.exists(socket_path) or self.nginx.poll() is not None, 20, "nginx")
        check(self.nginx.poll() is None, f"nginx did not start:{self.tail('nginx.stderr')}"
                                         f"{self.tail('nginx/error.log')}")
        port_file = os.path.join(self.out, "proxy-port")
        self.proxy_faults = os.path.join(self.out, "proxy-faults.json")
        cmd = [sys.executable, env_path("QUENWOLD_E2E_PROXY"), "--port", str(self.port), "--to",
               "unix:" + socket_path, "--port-file", port_file, "--faults", self.proxy_faults]
        end = time.monotonic() + 120
        while True:
            with open(os.path.join(self.out, "proxy.stderr"), "ab") as err:
                self.proxy = subprocess.Popen(cmd, stdout=err, stderr=err)
            wait_until(lambda: os.path.exists(port_file) or self.proxy.poll() is not None, 20, "the fault proxy")
            if self.proxy.poll() is None:
                return
            self.proxy = None
            # The port is fixed; another test run on this machine may hold it for a while.
            if "address already in use" not in self.tail("proxy.stderr").lower() or time.monotonic() > end:
                raise Failure(f"the fault proxy did not start:{self.tail('proxy.stderr')}")
            time.sleep(0.5)

    def stop_nginx(self):
        for proc in (self.proxy, self.nginx):
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.proxy = self.nginx = None

    def set_proxy_faults(self, faults):
        """What the proxy in front of nginx does next (see fault_proxy.py)."""
        tmp = self.proxy_faults + ".tmp"
        write(tmp, json.dumps(faults))
        os.replace(tmp, self.proxy_faults)

    def nginx_requests(self):
        """Every request nginx has logged: dicts of method, name (below /client/),
        status, sent (body bytes), protocol, connection, number (on its
        connection), range (or None) and reused (the TLS session)."""
        try:
            lines = read(self.nginx_log).decode().splitlines()
        except FileNotFoundError:
            return []
        found = []
        for line in lines:
            m = re.fullmatch(r'(\S+) (\S+) (\d+) (\d+) (\S+) (\d+) (\d+) "([^"]*)" (\S)', line)
            check(m is not None, f"an nginx log line not in its format: {line!r}")
            uri = m.group(2)
            found.append({"method": m.group(1), "name": uri[len("/client/"):] if uri.startswith("/client/") else uri,
                          "status": int(m.group(3)), "sent": int(m.group(4)), "protocol": m.group(5),
                          "connection": int(m.group(6)), "number": int(m.group(7)),
                          "range": m.group(8) if m.group(8) not in ("", "-") else None,
                          "reused": m.group(9) == "r"})
        return found

    def set_faults(self, faults):
        tmp = self.faults_file + ".tmp"
        write(tmp, json.dumps(faults))
        os.replace(tmp, self.faults_file)

    def requests(self, peek=False):
        """The names the server was asked for since the last call, below /client/."""
        try:
            data = read(self.server_log)
        except FileNotFoundError:
            data = b""
        start, end = self._requests_seen, data.rfind(b"\n") + 1
        text = data[start:end].decode() if end > start else ""
        if not peek:
            self._requests_seen = max(start, end)
        names = []
        for line in text.splitlines():
            method, _, path = line.partition(" ")
            check(method == "GET", f"the launcher sent {line!r}")
            names.append(path[len("/client/") :] if path.startswith("/client/") else path)
        return names

    def sent(self, name):
        """What the server sent for a name below /client/, answer by answer:
        (body bytes, the Range asked for or None)."""
        try:
            lines = read(self.sent_log).decode().splitlines()
        except FileNotFoundError:
            return []
        answers = []
        for line in lines:
            path, count, asked = line.split(" ")
            if path == "/client/" + name:
                answers.append((int(count), None if asked == "-" else asked))
        return answers

    def answers(self):
        """Every answer's (name below /client/, status) since the last call."""
        try:
            lines = read(self.answer_log).decode().splitlines()
        except FileNotFoundError:
            lines = []
        seen, self._answers_seen = self._answers_seen, len(lines)
        found = []
        for line in lines[seen:]:
            path, status = line.rsplit(" ", 1)
            found.append((path[len("/client/"):] if path.startswith("/client/") else path, status))
        return found

    def wait_request(self, name, timeout=WAIT):
        wait_until(lambda: name in self.requests(peek=True), timeout, f"a request for {name}")

    # --- launchers ---

    def launcher_env(self, home="default", extra=None):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.userhome,
            "DISPLAY": self.display,
            # Mesa would otherwise keep a shader cache under HOME.
            "MESA_SHADER_CACHE_DISABLE": "true",
            "LIBGL_ALWAYS_SOFTWARE": "1",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "LANG", "LC_ALL"):
            if name in os.environ:
                env[name] = os.environ[name]
        if home == "default":
            env["QUENWOLD_HOME"] = self.home
        elif home is not None:
            env["QUENWOLD_HOME"] = home
        env.update(extra or {})
        return env

    def start(self, home="default", env=None, log_path=None, program=LAUNCHER_NAME, wrapper=()):
        """Starts the launcher of the install root (or another program in it) as a real process,
        under `wrapper` (a command such as strace) when given."""
        n = len(self._stderr_files)
        err_path = os.path.join(self.out, f"launcher-{n}.stderr")
        self._stderr_files.append(err_path)
        with open(err_path, "wb") as err:
            popen = subprocess.Popen([*wrapper, os.path.join(self.root, program)], cwd=self.cwd,
                                     env=self.launcher_env(home, env), stdin=subprocess.DEVNULL,
                                     stdout=err, stderr=err)
        proc = Process(popen.pid, f"launcher #{n}", popen)
        log_path = log_path or self.log_file()
        launcher = Launcher(self, proc, log_path, inode_of(log_path))
        self.launchers.append(launcher)
        launcher.wait_log()
        return launcher

    def adopt_launcher(self, known, predecessor, timeout=WAIT):
        """The launcher that `predecessor` started (and so left to us)."""
        exe = os.path.join(self.root, LAUNCHER_NAME)

        def find():
            for pid in children_of_us():
                if pid not in known and exe_of(pid) in (exe, exe + " (deleted)"):
                    return pid
            return None

        pid = wait_until(find, timeout, "the new launcher process")
        launcher = Launcher(self, Process(pid, "new launcher"), predecessor.log_path, predecessor.inode)
        self.launchers.append(launcher)
        launcher.wait_log()
        return launcher

    def known_pids(self):
        return {l.proc.pid for l in self.launchers}

    def log_file(self, n=0, logs=None):
        logs = logs or os.path.join(self.home, "logs")
        return os.path.join(logs, "launcher.log" if n == 0 else f"launcher.{n}.log")

    @staticmethod
    def log_messages(path, summary=False):
        """The messages of a log file, each line checked for its time stamp.
        The run's summary of what it fetched ("fetched N bytes, reused N bytes
        in N ms") is left out unless asked for: its figures are the business of
        the cases about it, the order of the other lines everybody's."""
        try:
            text = read(path).decode()
        except FileNotFoundError:
            return []
        lines = text.split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        else:
            lines = lines[:-1]  # a line still being written
        msgs = []
        for line in lines:
            m = re.fullmatch(r"(0|[1-9][0-9]*) (.*)", line, re.S)
            check(m is not None, f"log line without a time stamp: {line!r} in {path}")
            if summary or not SUMMARY.fullmatch(m.group(2)):
                msgs.append(m.group(2))
        return msgs

    def visible_windows(self):
        # Mapped ones only: a window whose OpenGL context could not be made is
        # destroyed before it is ever shown, and a screenshot of it waits forever.
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quenwold$"], capture_output=True,
                           env=self.x_env(), timeout=30)
        return [int(x) for x in r.stdout.split()]

    def find_window(self):
        return wait_until(lambda: (self.visible_windows() or [None])[-1], WAIT, "the launcher window")

    def window_exists(self, window):
        return window in self.visible_windows()

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], check=True, capture_output=True, env=self.x_env(), timeout=30)

    def x_env(self):
        return dict(os.environ, DISPLAY=self.display)

    def xdisplay(self):
        if self._xdisplay is None:
            self._xdisplay = XDisplay(self.display)
        return self._xdisplay

    # --- what is on disk ---

    def release_folder(self, build):
        return os.path.join(self.root, "game", build)

    def check_installed(self, release):
        """Every game file of the release is in its folder with its hash."""
        folder = self.release_folder(release.build)
        for path, data in release.game.items():
            full = os.path.join(folder, path)
            check(os.path.isfile(full), f"{full} is missing")
            check_eq(sha256(read(full)), sha256(data), f"hash of {full}")

    def state_bytes(self):
        try:
            return read(os.path.join(self.root, "launcher.json"))
        except FileNotFoundError:
            return None

    def check_state(self, current, previous):
        check_eq(self.state_bytes(), state_json(current, previous), "launcher.json")

    def game_folders(self):
        try:
            return sorted(os.listdir(os.path.join(self.root, "game")))
        except FileNotFoundError:
            return []

    def record(self):
        """serial.json as the launcher wrote it, read as JSON, or None."""
        try:
            return json.loads(read(os.path.join(self.root, "serial.json")))
        except FileNotFoundError:
            return None

    def check_untouched_outside(self, allowed_root=("launcher", "launcher.json", "launcher.lock", "serial.json",
                                                    "manifest.json", "manifest.sig.json", "game", "chunks"),
                                beside=()):
        """Nothing but the install root and the home folder was written."""
        check_eq(os.listdir(self.cwd), [], "the launcher's working folder")
        check_eq(sorted(os.listdir(self.userhome)), [], "HOME of the launcher")
        extra = sorted(set(os.listdir(self.root)) - set(allowed_root))
        check_eq(extra, [], "unexpected entries in the install root")
        check(set(os.listdir(self.home)) <= {"logs"}, f"unexpected entries in QUENWOLD_HOME: {os.listdir(self.home)}")
        check_eq(sorted(os.listdir(self.tmp)),
                 sorted(["root", "home", "cwd", "userhome", "served", "releases", "out", *beside]),
                 "entries beside the install root")

    # --- diagnostics and cleanup ---

    def tail(self, name, n=4000):
        try:
            text = read(os.path.join(self.out, name)).decode(errors="replace")
        except FileNotFoundError:
            return ""
        return f"\n--- {name} ---\n{text[-n:]}" if text else ""

    def stderr_tail(self):
        return "".join(self.tail(os.path.basename(p)) for p in self._stderr_files)

    def stop_all(self):
        for launcher in self.launchers:
            try:
                launcher.kill()
            except Failure:
                pass
        self.stop_nginx()
        for pid in children_of_us():
            if pid not in (self.xvfb.proc.pid, self.server.pid if self.server else -1):
                try:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                except (ProcessLookupError, ChildProcessError):
                    pass
        self.stop_server()
        if self._xdisplay is not None:
            self._xdisplay.disconnect()
        self.xvfb.stop()

    def run_tool(self, cmd):
        r = subprocess.run(cmd, capture_output=True, timeout=120)
        if r.returncode != 0:
            raise Failure(f"{' '.join(cmd)} failed ({r.returncode}):\n{r.stdout.decode()}{r.stderr.decode()}")
        return r


def program_image(platform, body=b""):
    """The smallest file the launcher takes for a program of x86-64 Linux
    ("linux-x64", an ELF header) or Windows ("windows-x64", PE headers of a GUI
    program), followed by body. No system can run it."""
    def le(value, size):
        return value.to_bytes(size, "little")

    if platform == "linux-x64":
        # 64-bit, little-endian, version 1; a position-independent executable for x86-64.
        return (b"\x7fELF\x02\x01\x01" + bytes(9) + le(3, 2) + le(62, 2)).ljust(64, b"\0") + body
    pe_at, optional_size = 0x40, 240
    image = bytearray(pe_at + 24 + optional_size)
    image[0:2] = b"MZ"
    image[0x3c:0x40] = le(pe_at, 4)
    image[pe_at:pe_at + 4] = b"PE\0\0"
    image[pe_at + 4:pe_at + 6] = le(0x8664, 2)  # x86-64
    image[pe_at + 20:pe_at + 22] = le(optional_size, 2)
    image[pe_at + 22:pe_at + 24] = le(0x22, 2)  # an executable image
    image[pe_at + 24:pe_at + 26] = le(0x20b, 2)  # PE32+
    image[pe_at + 24 + 68:pe_at + 24 + 70] = le(2, 2)  # a GUI program
    return bytes(image) + body


def default_game(build):
    """A few small files, distinct per build, in nested folders."""
    return {
        "data/a.pak": f"pak a of build {build}\n".encode() * 2000,
        "data/b.pak": bytes(range(256)) * 800 + build.encode(),
        "data/maps/c.map": f"map c of build {build}\n".encode() * 500,
        "readme": b"Quenwold test build\n",
    }


def first_start_log(release):
    return ["launcher 0.1.0", "Checking for updates...", f"release {release.version} (build {release.build})",
            "Updating the launcher...", f"Up to date (version {release.version})"]


def install(world, release):
    """One whole start that installs the release, closed again; checks its road."""
    world.serve(release)
    launcher = world.start()
    launcher.wait_final()
    check_eq(launcher.messages(), first_start_log(release), "log of the install")
    check_eq(launcher.close(), 0, "exit status after closing the window")
    world.check_installed(release)


# --- running cases ------------------------------------------------------------

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def main():
    if sys.argv[1:] == ["--list"]:
        print("\n".join(CASES))
        return 0
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        print(f"usage: {sys.argv[0]} CASE\ncases: {' '.join(CASES)}", file=sys.stderr)
        return 2
    name = sys.argv[1]
    become_subreaper()
    world = None
    ok = False
    skipped = None
    started = time.monotonic()
    try:
        world = World(name)
        CASES[name](world)
        ok = True
    except Skipped as e:
        ok, skipped = True, str(e)
    except Failure as e:
        print(f"FAIL {name}: {e}", file=sys.stderr)
    except Exception:
        traceback.print_exc()
    finally:
        if world is not None:
            world.stop_all()
            if not ok:
                print(world.stderr_tail() + world.tail("server.stderr"), file=sys.stderr)
            if ok or not os.environ.get("QUENWOLD_E2E_KEEP"):
                shutil.rmtree(world.tmp, ignore_errors=True)
            else:
                print(f"kept {world.tmp}", file=sys.stderr)
    if skipped is not None:
        print(f"SKIPPED {name}: {skipped}")
        return 77
    print(f"{'ok' if ok else 'FAILED'} {name} ({time.monotonic() - started:.1f} s)")
    return 0 if ok else 1

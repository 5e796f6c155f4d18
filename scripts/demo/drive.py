#!/usr/bin/env python3
"""Runs the demo launcher and waits for it, for scripts/demo.sh.

    drive.py --launcher EXE --home DIR --workdir DIR --out DIR

With DISPLAY set the launcher opens on that display, and this waits until no
launcher of the install folder runs any more (a self-replacement hands over to
a second process). Without DISPLAY it starts Xvfb, waits for the final status
in the log, saves a screenshot, presses Enter (Play) and waits for the game.
Prints where the install folder, the log and the screenshot are.
"""

import argparse
import os
import re
import subprocess
import sys
import time

FINAL = ("Up to date (version ", "Can't reach the Quenwold server", "This update is not signed",
         "The update failed: ")


def inode(path):
    try:
        return os.stat(path).st_ino
    except FileNotFoundError:
        return None


def log_messages(path, stale=None):
    """The messages of the log at path, unless it is still the log of an earlier run."""
    if inode(path) == stale:
        return []
    try:
        with open(path, "rb") as f:
            text = f.read().decode(errors="replace")
    except FileNotFoundError:
        return []
    return [re.sub(r"^\d+ ", "", line) for line in text.split("\n")[:-1]]


def launchers_running(exe):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") in (exe, exe + " (deleted)"):
                found.append(int(pid))
        except OSError:
            pass
    return found


def wait_for(pred, timeout, what):
    end = time.monotonic() + timeout
    while not (got := pred()):
        if time.monotonic() > end:
            sys.exit(f"demo: timed out waiting for {what}")
        time.sleep(0.1)
    return got


def start_xvfb(out):
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(out, "xvfb.log"), "wb"))
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    if not number:
        sys.exit("demo: Xvfb did not start")
    return xvfb, ":" + number


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--launcher", required=True)
    p.add_argument("--home", required=True)
    p.add_argument("--workdir", required=True)
    p.add_argument("--out", required=True)
    args = p.parse_args()
    exe = os.path.realpath(args.launcher)
    install = os.path.dirname(exe)
    log = os.path.join(args.home, "logs", "launcher.log")
    env = dict(os.environ, QUENWOLD_HOME=args.home)
    headless = not os.environ.get("DISPLAY")
    xvfb = None
    if headless:
        xvfb, display = start_xvfb(args.out)
        env["DISPLAY"] = display
        env.setdefault("LIBGL_ALWAYS_SOFTWARE", "1")
        print(f"demo: no DISPLAY; the launcher runs on Xvfb {display}")
    screenshot = None
    earlier = inode(log)  # the last run's log, until the launcher rotates it
    try:
        launcher = subprocess.Popen([exe], cwd=args.workdir, env=env, stdin=subprocess.DEVNULL)
        if not headless:
            print("demo: the launcher window is open; press Play (or Enter) once it is up to date, "
                  "or close the window")
            launcher.wait()
            # A self-replacement ends the first process and leaves a second one running.
            wait_for(lambda: not launchers_running(exe), 24 * 3600, "the launcher to close")
        else:
            def final():
                if launcher.poll() is not None and not launchers_running(exe):
                    sys.exit(f"demo: the launcher ended early; its log: {log}")
                return next((m for m in log_messages(log, earlier) if m.startswith(FINAL)), None)

            status = wait_for(final, 600, "the launcher to finish its update")
            print(f"demo: {status}")
            xenv = dict(os.environ, DISPLAY=env["DISPLAY"])
            window = wait_for(lambda: subprocess.run(["xdotool", "search", "--name", "^Quenwold$"],
                                                     capture_output=True, env=xenv).stdout.split(), 30,
                              "the launcher window")[-1].decode()
            time.sleep(0.5)  # the frame after the last status
            screenshot = os.path.join(args.out, "screenshot.png")
            subprocess.run(["import", "-display", env["DISPLAY"], "-window", window, screenshot], check=True)
            if not status.startswith(FINAL[0]):
                sys.exit(f"demo: the update did not succeed; see {log} and {screenshot}")
            subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, env=xenv)
            subprocess.run(["xdotool", "key", "Return"], check=True, env=xenv)
            wait_for(lambda: not launchers_running(exe), 60, "the launcher to start the game and close")
            time.sleep(0.5)  # the game is a moment behind
    finally:
        if xvfb is not None:
            xvfb.terminate()
            xvfb.wait()

    msgs = log_messages(log)
    print()
    print("the launcher's log:")
    for m in msgs:
        print(f"  {m}")
    print(f"install folder: {install}")
    print(f"log:            {log}")
    if screenshot:
        print(f"screenshot:     {screenshot}")
    state = os.path.join(install, "launcher.json")
    if os.path.exists(state):
        with open(state) as f:
            print(f"launcher.json:  {' '.join(f.read().split())}")
    print(f"release folders: {' '.join(sorted(os.listdir(os.path.join(install, 'game'))))}"
          if os.path.isdir(os.path.join(install, "game")) else "release folders: none")
    started = [m for m in msgs if m.startswith("starting ")]
    if started:
        print(f"game started:   {started[-1][len('starting '):]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

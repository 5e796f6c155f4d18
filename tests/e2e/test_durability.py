#!/usr/bin/env python3
"""What is flushed to disk, read off the system calls of a real launcher:
what cannot heal itself is on the disk before it is relied on (the new
launcher before it replaces the running one, launcher.json and its folder when
written); game files are not flushed, since every start hashes them all."""

import os
import re
import shutil

import harness
from harness import case, check, check_eq

CALL = re.compile(r'^(\d+) +(\w+)\((.*)\) += (-?\d+)')


def events(trace):
    """(call, path or paths) in order, with descriptors turned into the paths they were opened for."""
    open_fds = {}  # (tid, fd) -> path; a file is opened, written and flushed by one thread here
    found = []
    with open(trace, errors="replace") as f:
        for line in f:
            m = CALL.match(line)
            if not m:
                continue
            tid, call, args, result = m.group(1), m.group(2), m.group(3), int(m.group(4))
            paths = re.findall(r'"((?:[^"\\]|\\.)*)"', args)
            if call == "openat" and result >= 0 and paths:
                open_fds[(tid, result)] = paths[0]
            elif call in ("fsync", "fdatasync"):
                fd = int(args.split(",")[0])
                found.append((call, open_fds.get((tid, fd), f"fd {fd}")))
            elif call in ("rename", "renameat", "renameat2") and result == 0 and len(paths) == 2:
                found.append(("rename", tuple(paths)))
            elif call == "close":
                open_fds.pop((tid, int(args)), None)
    return found


def before(found, first, then):
    """Whether an event matching `first` comes before the first matching `then`."""
    at = next((i for i, e in enumerate(found) if then(e)), None)
    return at is not None and any(first(e) for e in found[:at])


@case
def flushed_before_relied_on(w):
    if shutil.which("strace") is None:
        return harness.skip("strace is not installed")
    new_launcher = w.launcher_bytes + b"\n\0quenwold e2e: durability\n"
    release = w.pack("2.0.0", "200", launcher=new_launcher)
    w.serve(release)
    w.start_server()
    trace = os.path.join(w.out, "trace")
    w.start(wrapper=["strace", "-f", "-qq", "--seccomp-bpf", "-o", trace,
                                "-e", "trace=openat,close,fsync,fdatasync,rename,renameat,renameat2"])
    # The new launcher, started by this one and traced too, ends the run by
    # recording the release.
    harness.wait_until(lambda: os.path.exists(os.path.join(w.root, "serial.json")), 120, "the new launcher's install")
    found = events(trace)
    root = w.root
    exe, fresh = os.path.join(root, harness.LAUNCHER_NAME), os.path.join(root, "launcher.new.exe")
    state, state_part = os.path.join(root, "launcher.json"), os.path.join(root, "launcher.part")
    game = os.path.join(root, "game") + os.sep

    check(before(found, lambda e: e == ("fsync", fresh), lambda e: e == ("rename", (fresh, exe))),
          "the new launcher was not flushed before it took the running one's place")
    check(before(found, lambda e: e == ("fsync", state_part), lambda e: e == ("rename", (state_part, state))),
          "launcher.json was not flushed before it was moved into place")
    renamed = next(i for i, e in enumerate(found) if e == ("rename", (state_part, state)))
    check(("fsync", root) in found[renamed:], "the folder of launcher.json was not flushed after the rename")
    flushed_game = [e for e in found if e[0] != "rename" and str(e[1]).startswith(game)]
    check_eq(flushed_game, [], "game files flushed")
    check(any(e[0] == "rename" and e[1][1].startswith(game) for e in found), "no game file was put in place")


if __name__ == "__main__":
    raise SystemExit(harness.main())

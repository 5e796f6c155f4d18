#!/usr/bin/env python3
"""Crash safety: the launcher killed with SIGKILL at several points of an
install. After each kill launcher.json is absent or valid, every file at its
final name has its hash, and nothing outside the install root was touched;
every following start ends "Up to date"."""

import os
import random
import shutil
import time

import harness
from harness import case, check, check_eq, read, sha256, state_json

ROOT_ENTRIES = ("launcher", "launcher.json", "launcher.lock", "launcher.part", "serial.json", "serial.part",
                "launcher.new.exe", "launcher.old.exe", "manifest.json", "manifest.part", "manifest.sig.json",
                "manifest.sig.part", "game", "chunks")


def check_consistent(w, releases, states):
    """What any moment of an install may leave on disk."""
    check(w.state_bytes() in [None] + [state_json(*s) for s in states], f"launcher.json is {w.state_bytes()!r}")
    by_build = {r.build: r for r in releases}
    for build in w.game_folders():
        check(build in by_build, f"a release folder of no release: {build}")
        folder = w.release_folder(build)
        for dirpath, _, names in os.walk(folder):
            for name in names:
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, folder)
                # A partial file, the record that ties it to its content, and
                # the one list of the small ones.
                if name.endswith(".part") or name.endswith(".part.sha256") or rel == "partials.sha256":
                    continue
                check(rel in by_build[build].game, f"a file the release does not name: {full}")
                check_eq(sha256(read(full)), sha256(by_build[build].game[rel]), f"hash of {full}")
    record = w.record()  # raises when the file is not whole JSON
    check(record is None or record["serial"] in [r.serial for r in releases], f"serial.json is {record!r}")
    launcher = os.path.join(w.root, harness.LAUNCHER_NAME)
    check(os.path.isfile(launcher), "the launcher file is gone")
    w.check_untouched_outside(allowed_root=ROOT_ENTRIES)


def starts_up_to_date(w, release, state):
    """The next two starts: the first completes the install, the second finds nothing to do."""
    for n in range(2):
        w.requests()
        launcher = w.start()
        if read(os.path.join(w.root, harness.LAUNCHER_NAME)) != release.launcher:
            check_eq(launcher.proc.wait(), 0, "exit status of the replaced launcher")
            launcher = w.adopt_launcher(w.known_pids(), launcher)
        _, final = launcher.wait_final()
        check_eq(final, f"Up to date (version {release.version})", f"start {n + 1} after the kill")
        check_eq(launcher.close(), 0, "exit status")
        w.check_installed(release)
        w.check_state(*state)
        if n == 1:
            check_eq(w.requests(), ["manifest.json", "manifest.json.sig"], "what the second start fetched")
    check(not os.path.exists(os.path.join(w.root, "launcher.old.exe")), "launcher.old.exe is left behind")
    w.check_untouched_outside(allowed_root=ROOT_ENTRIES)


def kill_at_request(w, name, faults):
    """Starts the launcher, holds the server on `name`, and kills the launcher mid-answer."""
    w.set_faults(faults)
    launcher = w.start()
    w.wait_request(name)
    time.sleep(0.3)  # part of the body is on its way
    launcher.kill()
    check_eq(launcher.proc.status, -9, "the launcher's end")
    w.set_faults({})


def big_game(build, n=6, size=1_500_000):
    game = harness.default_game(build)
    for i in range(n):
        game[f"data/big{i}.pak"] = (f"{build}:{i}:".encode() * (size // 8))[:size]
    return game


@case
def kill_while_checking(w):
    release = w.pack("1.0.0", "100", whole_files=True)
    w.serve(release)
    w.start_server()
    kill_at_request(w, "manifest.json", {"manifest.json": {"stall": 30}})
    check_consistent(w, [release], [])
    check_eq(w.game_folders(), [], "release folders")
    starts_up_to_date(w, release, ("100", None))


@case
def kill_mid_download(w):
    release = w.pack("1.0.0", "100", whole_files=True)
    w.serve(release)
    w.start_server()
    order = [e["path"] for e in release.manifest["game"]]
    for at in (0, 2):  # the first file, then with two files in place
        # Files are fetched several at a time, so each kill starts from an
        # empty folder: files after the slow one arrive but wait unplaced.
        shutil.rmtree(w.release_folder("100"), ignore_errors=True)
        w.requests()
        name = release.file_name(order[at])
        kill_at_request(w, name, {name: {"trickle": [512, 0.05]}})
        check_consistent(w, [release], [])
        placed = [p for p in order if os.path.exists(os.path.join(w.release_folder("100"), p))]
        check_eq(placed, order[:at], f"files in place after a kill on file {at + 1}")
    w.requests()
    starts_up_to_date(w, release, ("100", None))


@case
def kill_during_upgrade(w):
    old = w.pack("1.0.0", "100", whole_files=True)
    new = w.pack("1.1.0", "101", whole_files=True)
    w.start_server()
    harness.install(w, old)
    w.serve(new)
    order = [e["path"] for e in new.manifest["game"]]
    name = new.file_name(order[1])
    kill_at_request(w, name, {name: {"stall": 30, "stall_after": 100}})
    check_consistent(w, [old, new], [("100", None)])
    w.check_state("100", None)
    w.check_installed(old)
    starts_up_to_date(w, new, ("101", "100"))
    check_eq(w.game_folders(), ["100", "101"], "release folders")


@case
def kill_during_launcher_download(w):
    new_launcher = w.launcher_bytes + b"\n\0quenwold e2e: crash test launcher\n"
    release = w.pack("2.0.0", "200", launcher=new_launcher, whole_files=True)
    w.serve(release)
    w.start_server()
    name = "files/" + sha256(new_launcher)
    kill_at_request(w, name, {name: {"trickle": [65536, 0.2]}})
    check_consistent(w, [release], [])
    check_eq(read(os.path.join(w.root, harness.LAUNCHER_NAME)), w.launcher_bytes, "the launcher after the kill")
    starts_up_to_date(w, release, ("200", None))
    check_eq(read(os.path.join(w.root, harness.LAUNCHER_NAME)), new_launcher, "the launcher after the swap")


def killed_at_random_moments(w, old, new):
    # No faults: kills land wherever the install happens to be, writes and moves included.
    w.start_server()
    harness.install(w, old)
    w.serve(new)
    for delay in (0.0, 0.1, 0.2, 0.35, 0.5, 0.75, 1.0, 1.5):
        launcher = w.start()
        launcher.wait_for(lambda m: m == "Checking for updates...", "the check")
        time.sleep(delay)
        launcher.kill()
        check_consistent(w, [old, new], [("100", None), ("101", "100")])
        w.check_installed(old)
    starts_up_to_date(w, new, ("101", "100"))


@case
def kill_at_random_moments(w):
    killed_at_random_moments(w, w.pack("1.0.0", "100", game=big_game("100"), whole_files=True),
                             w.pack("1.1.0", "101", game=big_game("101"), whole_files=True))


@case
def kill_a_chunked_patch_at_random_moments(w):
    # Paks of incompressible bytes, each patched inside: a run fetches a few
    # chunks, finds the rest in the installed build and puts each pak together.
    rnd = random.Random(7)
    paks = {f"data/big{i}.pak": rnd.randbytes(1_500_000) for i in range(6)}
    patched = {}
    for path, data in paks.items():
        at = rnd.randrange(100_000, 1_300_000)
        patched[path] = data[:at] + rnd.randbytes(40_000) + data[at + 20_000:]
    killed_at_random_moments(w, w.pack("1.0.0", "100", game={**harness.default_game("100"), **paks}),
                             w.pack("1.1.0", "101", game={**harness.default_game("101"), **patched}))


if __name__ == "__main__":
    raise SystemExit(harness.main())

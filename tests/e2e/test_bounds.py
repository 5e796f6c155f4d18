#!/usr/bin/env python3
"""A hostile or broken server cannot grow the launcher without bound, hold it
forever, or fill the disk: each case ends with a failure status, the process
alive, and nothing left behind."""

import json
import os
import subprocess

import harness
from harness import case, check, check_eq, read, sha256, write

GIB = 1 << 30


def world_release(w, game=None):
    release = w.pack("1.0.0", "100", game=game, whole_files=True)
    w.serve(release)
    w.start_server()
    return release


def ends_alive(w, final_prefix, timeout=harness.WAIT):
    launcher = w.start()
    _, final = launcher.wait_final(timeout=timeout)
    check(final.startswith(final_prefix), f"final status {final!r}, wanted {final_prefix!r}")
    check(launcher.proc.poll() is None, "the launcher ended instead of showing the failure")
    check_eq(launcher.close(), 0, "exit status after closing the window")
    return launcher


def walk(folder):
    found = []
    for dirpath, _, names in os.walk(folder):
        found += [os.path.relpath(os.path.join(dirpath, n), folder) for n in names]
    return sorted(found)


@case
def endless_or_exploding_bodies(w):
    release = world_release(w)
    first = sorted(release.game)[0]
    cases = [
        ("manifest.json", {"zeros": 100 * GIB}, "Can't reach the Quenwold server"),
        ("manifest.json", {"zeros": 6 * GIB, "gzip": True}, "Can't reach the Quenwold server"),
        ("manifest.json.sig", {"zeros": 6 * GIB, "gzip": True}, "Can't reach the Quenwold server"),
        (release.file_name(first), {"zeros": 6 * GIB, "gzip": True},
         f"The update failed: {first}: it is not the file the release names (its hash differs)"),
    ]
    for name, fault, final in cases:
        w.set_faults({name: fault})
        ends_alive(w, final)
        check_eq(w.state_bytes(), None, f"launcher.json after {name} {fault}")
        stem = os.path.splitext(first)[0]
        check_eq([p for p in walk(w.release_folder("100")) if p.startswith(stem)], [],
                 f"what {name} {fault} left of {first}")
    w.set_faults({})
    launcher = w.start()
    _, final = launcher.wait_final()
    check_eq(final, "Up to date (version 1.0.0)", "once the server behaves")
    check_eq(launcher.close(), 0, "exit status")
    w.check_installed(release)


@case
def trickle_below_the_speed_floor(w):
    world_release(w)
    # One byte every 25 s never trips the 30 s stall limit, only the speed floor.
    w.set_faults({"manifest.json": {"trickle": [1, 25]}})
    launcher = ends_alive(w, "Can't reach the Quenwold server", timeout=120)
    check(len(launcher.messages()) >= 3, "the failure was logged")


def lie_about_sizes(w, release, size):
    doc = json.loads(read(w.served_path("manifest.json")))
    for e in doc["game"]:
        e["size"] = size
    manifest = json.dumps(doc, indent=2).encode()
    write(w.served_path("manifest.json"), manifest)
    write(w.served_path("manifest.json.sig"), w.sign(manifest))


@case
def release_larger_than_the_disk(w):
    release = world_release(w)
    lie_about_sizes(w, release, 10**17)
    launcher = w.start()
    _, final = launcher.wait_final()
    check(final.startswith("The update failed: not enough disk space: ") and final.endswith(" MB free"),
          f"final status {final!r}")
    needed = 10**17 * len(release.game) // 10**6
    check(f": {needed} MB needed, " in final, f"the space needed in {final!r}")
    check_eq(w.requests(), ["manifest.json", "manifest.json.sig"], "what was fetched")
    check_eq(launcher.close(), 0, "exit status")


@case
def disk_full_leaves_no_partial_file(w):
    game = {"data/big.pak": os.urandom(3 << 20), "data/small.pak": b"small\n"}
    release = world_release(w, game=game)
    # A volume too small for the game, behind sizes that say it fits.
    lie_about_sizes(w, release, 1)
    folder = os.path.join(w.root, "game")
    os.makedirs(folder)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", folder],
                             capture_output=True).returncode == 0
    if not mounted:
        return harness.skip("cannot mount a small tmpfs here")
    try:
        launcher = w.start()
        _, final = launcher.wait_final()
        check(final.startswith("The update failed: ") and "(os error 28)" in final, f"final status {final!r}")
        check_eq(launcher.close(), 0, "exit status")
        # The files that fitted wait as partial files; the one that did not is gone.
        check_eq([p for p in walk(w.release_folder("100")) if p.startswith("data/big")], [],
                 "what the full disk kept of the file that did not fit")
    finally:
        subprocess.run(["umount", "-l", folder], check=False)


if __name__ == "__main__":
    raise SystemExit(harness.main())

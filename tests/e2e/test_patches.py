#!/usr/bin/env python3
"""Patches fetch only what changed, copied from the installed build and never
linked to it; a cut download continues where it stopped."""

import json
import os
import shutil
import subprocess
import time

import harness
from harness import case, check, check_eq, read, sha256, write

MIB = 1 << 20


def numbered_game(build, n=300, changed=()):
    """n small files; those in `changed` differ by build."""
    game = {}
    for i in range(n):
        tag = build if i in changed else "all"
        game[f"data/{i // 100}/f{i:03d}.pak"] = (f"file {i} of {tag}\n".encode()) * (200 + i)
    return game


def inodes(folder):
    found = {}
    for dirpath, _, names in os.walk(folder):
        for name in names:
            st = os.stat(os.path.join(dirpath, name))
            found[(st.st_dev, st.st_ino)] = os.path.relpath(os.path.join(dirpath, name), folder)
    return found


def start_and_finish(w, release):
    launcher = w.start()
    _, final = launcher.wait_final(timeout=180)
    check_eq(final, f"Up to date (version {release.version})", "final status")
    check_eq(launcher.close(), 0, "exit status")


@case
def patch_fetches_only_what_changed(w):
    a = w.pack("1.0.0", "100", game=numbered_game("100"), whole_files=True)
    changed = (7, 150, 299)
    game_b = numbered_game("101", changed=changed)
    game_b["data/new.pak"] = b"a file that build 101 adds\n" * 100
    b = w.pack("1.1.0", "101", game=game_b, whole_files=True)
    w.start_server()
    harness.install(w, a)
    a_files = {path: read(os.path.join(w.release_folder("100"), path)) for path in a.game}
    w.requests()

    w.serve(b)
    start_and_finish(w, b)
    want = {b.file_name(p) for p, data in b.game.items() if a.game.get(p) != data}
    check_eq(len(want), 4, "objects that build 101 changes or adds")
    asked = w.requests()
    check_eq(asked[:2], ["manifest.json", "manifest.json.sig"], "the start fetched first")
    check_eq(sorted(asked[2:]), sorted(want), "what the patch fetched")
    w.check_installed(b)
    w.check_state("101", "100")
    for path, data in a_files.items():
        check_eq(read(os.path.join(w.release_folder("100"), path)), data, f"build 100's {path}")
    shared = set(inodes(w.release_folder("100"))) & set(inodes(w.release_folder("101")))
    check_eq(sorted(shared), [], "files shared by the two builds")

    # Nothing but the version changes: no object at all.
    c = w.pack("1.1.1", "102", game=game_b, whole_files=True)
    w.serve(c)
    start_and_finish(w, c)
    check_eq(w.requests(), ["manifest.json", "manifest.json.sig"], "what a release with no new content fetched")
    w.check_installed(c)
    w.check_state("102", "101")


def progress_bar_fill(shot):
    """How full the progress bar is (0 to 1), or None when none is shown: its
    rows span the panel, filled part in the accent colour, the rest widget."""
    width, height, rgb = shot
    accent, widget = (181, 83, 42), (42, 39, 34)
    for y in range(48, min(100, height)):
        row = [tuple(rgb[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(16, width - 16)]
        filled = row.count(accent)
        if filled and filled + row.count(widget) == len(row):
            return filled / len(row)
    return None


@case
def patch_progress_counts_only_what_changed(w):
    """The Downloading figures of a patch are its own: the 296 files copied
    from the installed build weigh nothing. With the last of the 4 changed
    files held back by the server, the bar stands at 3 of 4."""
    size = 256 * 1024

    def game(build, changed=()):
        files = {}
        for i in range(300):
            n = size if i in changed else size // 4
            files[f"data/f{i:03d}.pak"] = (f"{i} {build if i in changed else 'all'} ".encode() * n)[:n]
        return files

    changed = (3, 100, 200, 299)
    a = w.pack("1.0.0", "100", game=game("100"), whole_files=True)
    b = w.pack("1.1.0", "101", game=game("101", changed), whole_files=True)
    w.start_server()
    harness.install(w, a)
    w.requests()
    w.serve(b)
    held_back = b.file_name("data/f299.pak")
    w.set_faults({held_back: {"stall": 12}})
    launcher = w.start()
    w.wait_request(held_back)
    fills = []
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            # Input makes a frame of the figures as they are now: frames for
            # progress are spaced out, and the last piece before the stall may
            # not have had its own.
            w.xdotool("mousemove", "--window", str(launcher.window()), "5", str(5 + len(fills) % 2))
            fill = progress_bar_fill(launcher.screenshot("patch-progress"))
        except subprocess.CalledProcessError:
            fill = None  # the window is not mapped yet
        fills.append(fill)
        if fill is not None and abs(fill - 0.75) < 0.02:
            break
        time.sleep(0.2)
    check(fills and fills[-1] is not None and abs(fills[-1] - 0.75) < 0.02,
          f"the bar at 3 of the patch's 4 files (fills seen: {fills}; asked for: {w.requests(peek=True)}; "
          f"sent: {[w.sent(b.file_name(f'data/f{i:03d}.pak')) for i in changed]})")
    w.set_faults({})
    _, final = launcher.wait_final(timeout=60)
    check_eq(final, f"Up to date (version {b.version})", "final status")
    check_eq(launcher.close(), 0, "exit status")
    w.check_installed(b)


def big_release(w, size=256 * MIB):
    blob = os.urandom(MIB)
    game = {"data/big.pak": b"".join(bytes([i % 251]) + blob[1:] for i in range(size // MIB))}
    return w.pack("1.0.0", "100", game=game, whole_files=True), "data/big.pak"


def served_bytes(w, name):
    return sum(count for count, _ in w.sent(name))


@case
def cut_download_continues(w):
    release, path = big_release(w)
    name = release.file_name(path)
    size = len(release.game[path])
    w.serve(release)
    w.start_server()
    # The server cuts the body at about 60 %; the run asks for the rest.
    w.set_faults({name: {"cut_after": size * 6 // 10}})
    start_and_finish(w, release)
    w.check_installed(release)
    ranges = [asked for _, asked in w.sent(name) if asked]
    check(ranges and ranges[0] == f"bytes={size * 6 // 10}-", f"the rest was asked for: {w.sent(name)}")
    check(served_bytes(w, name) <= size * 1.1, f"bytes served for the file: {w.sent(name)}")


@case
def killed_download_continues(w):
    release, path = big_release(w)
    name = release.file_name(path)
    size = len(release.game[path])
    w.serve(release)
    w.start_server()
    w.set_faults({name: {"trickle": [MIB, 0.02]}})
    launcher = w.start()
    folder = w.release_folder("100")

    def partial_size():
        try:
            return os.path.getsize(os.path.join(folder, "data", "big.part"))
        except FileNotFoundError:
            return 0

    harness.wait_until(lambda: partial_size() >= size * 6 // 10, 120, "60 % of the file on disk")
    launcher.kill()
    check_eq(launcher.proc.status, -9, "the launcher's end")
    held = partial_size()
    w.set_faults({})
    start_and_finish(w, release)
    w.check_installed(release)
    asked = [a for _, a in w.sent(name)]
    check_eq(asked[-1], f"bytes={held}-", "the second start asked for the rest")
    check(served_bytes(w, name) <= size * 1.1, f"bytes served for the file: {w.sent(name)}")


@case
def partial_that_cannot_be_continued(w):
    release, path = big_release(w, size=8 * MIB)
    name = release.file_name(path)
    size = len(release.game[path])
    w.serve(release)
    w.start_server()
    folder = w.release_folder("100")
    cases = [
        # A server without range support sends the whole file; it is taken as it is.
        ("no ranges", {name: {"no_ranges": True}}, release.game[path][: size // 2]),
        # The bytes held are not the file's: the whole file once more.
        ("wrong bytes", {}, b"\0" * (size // 2)),
    ]
    for what, faults, held in cases:
        shutil.rmtree(folder, ignore_errors=True)
        # What a cut transfer leaves: the partial file and its record.
        write(os.path.join(folder, "data", "big.part"), held)
        write(os.path.join(folder, "data", "big.part.sha256"), sha256(release.game[path]) + "\n")
        w.set_faults(faults)
        if os.path.exists(w.sent_log):
            os.remove(w.sent_log)
        start_and_finish(w, release)
        w.check_installed(release)
        check(served_bytes(w, name) <= size * 1.6, f"{what}: bytes served: {w.sent(name)}")


if __name__ == "__main__":
    raise SystemExit(harness.main())
